#include "AlsaTestConfig.h"

AlsaTestConfig::AlsaTestConfig(const std::string &pulse_socket, const std::string &pulse_source)
    : file(dir / "asound.conf") {
  std::string text =
      "pcm.tessaret_silence {\n"
      "  type null\n"
      "  hint { show on description \"Tessaret Silence\" }\n"
      "}\n"
      "pcm.tessaret_gone {\n"
      "  type pulse\n"
      "  server \"unix:" +
      (dir / "no-server") +
      "\"\n"
      "  hint { show on description \"Tessaret Gone\" }\n"
      "}\n";
  if (!pulse_socket.empty())
    text +=
        "pcm.tessaret_pulse {\n"
        "  type pulse\n"
        "  server \"unix:" +
        pulse_socket +
        "\"\n"
        "  device \"" +
        pulse_source +
        "\"\n"
        "  hint { show on description \"Tessaret Pulse\" }\n"
        "}\n";
  WriteFileText(file, text);
}

EnvironmentList AlsaTestConfig::Environment() const {
  return {{"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + file}};
}
