// libFuzzer target for the web's parsers and the request handler: parameter parsing and
// percent-decoding, the JSON writer's text conversion, and HTTPServerCommandGet with a fuzzed
// document, parameters, body and Range header over a host with one slot and a real index
// database. Built and run by run_fuzz.sh (clang's libFuzzer), not by the test command.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "FakeHost.h"
#include "web/WebHandler.h"
#include "web/Json.h"
#include "web/WebFormat.h"

namespace {

struct Fixture {
  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("tessaret-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    WebSlotStatus s;
    s.Name = "Fuzz";
    s.Folder = folder.string();
    host.AddSlot(s);
    host.AddRecording(0, "2010-05-03 14:00:00", 3600, "a.mp3");
    host.AddRecording(0, "2010-05-03 15:00:00", -1, "missing.mp3");
    FILE *f = std::fopen((folder / "a.mp3").c_str(), "w");
    if (f) {
      std::fputs("0123456789", f);
      std::fclose(f);
    }
    access.anonymous_access = TWebAccess::Admin;
    access.admin_user = "admin";
    access.admin_hash = PasswordHash("pw");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  FakeHost host;
  WebAccessSettings access;
};

// Splits the input at NUL bytes into up to n fields.
std::vector<std::string> Fields(const uint8_t *data, size_t size, size_t n) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && fields.size() < n)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  fields.resize(n);
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture fixture;
  std::vector<std::string> f = Fields(data, size, 5);

  std::string decoded;
  PercentDecode(f[0], true, true, decoded);
  WebParams params = ParseParams(f[1]);
  ParseRawBody(f[2]);
  std::string json = WriteJson(JsonValue::String(f[0]));
  for (char c : json)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n')
      __builtin_trap();  // JSON strings stay one ASCII line

  WebRequest request;
  request.method = (f[4].size() % 3 == 0) ? "GET" : (f[4].size() % 3 == 1 ? "POST" : "HEAD");
  request.document = f[0].empty() || f[0][0] != '/' ? "/ws/slot/0/" + f[0] : f[0];
  request.params = std::move(params);
  request.body = f[2];
  request.range = f[3];
  WebResponse response;
  WebHandler(fixture.host, fixture.access).HTTPServerCommandGet(request, response);
  if (response.status == 206 && response.file.Length() == 0) __builtin_trap();  // a range is never empty
  for (char c : response.reason)
    if (c == '\r' || c == '\n') __builtin_trap();  // a reason phrase is one line
  return 0;
}
