/*
 * Builds an ALSA configuration text of extra PCM definitions, writes it into the object's
 * temporary folder, and exposes it through ALSA_CONFIG_PATH after the system's alsa.conf.
 */
#include "AlsaTestConfig.h"

namespace {

// One pulse-plugin capture PCM on the server at the Unix socket, listed in device hints under
// `description`.
std::string PulsePcm(const std::string &name, const std::string &description, const std::string &socket,
                     const std::string &source) {
  return "pcm." + name + " {\n  type pulse\n  server \"unix:" + socket + "\"\n  device \"" + source +
         "\"\n  hint { show on description \"" + description + "\" }\n}\n";
}

}  // namespace

AlsaTestConfig::AlsaTestConfig(const std::string &pulse_socket, const std::string &pulse_source,
                               const std::string &clocked_source)
    : file(dir / "asound.conf") {
  // The gone PCM points at a socket path inside the temporary folder that nothing here creates, so
  // opening it fails.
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
  // The clocked PCM needs both a socket and a clocked source; without a socket neither pulse PCM
  // is written.
  if (!pulse_socket.empty()) {
    text += PulsePcm("tessaret_pulse", "Tessaret Pulse", pulse_socket, pulse_source);
    if (!clocked_source.empty())
      text += PulsePcm("tessaret_clocked", "Tessaret Clocked", pulse_socket, clocked_source);
  }
  WriteFileText(file, text);
}

EnvironmentList AlsaTestConfig::Environment() const {
  return {{"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + file}};
}
