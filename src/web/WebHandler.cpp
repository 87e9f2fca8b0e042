#include <openssl/evp.h>

#include <stdexcept>

#include "web/WebHandler.h"
#include "web/SettingsService.h"
#include "web/WebFiles.h"
#include "web/WebFormat.h"
#include "web/WebService.h"

std::string PasswordHash(const std::string &password) {
  static const char SALT[] = "QuillantMorvexTabri";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, SALT, sizeof SALT - 1) == 1 &&
            EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("MD5 digest failed");
  static const char HEX[] = "0123456789ABCDEF";
  std::string hash;
  for (unsigned int i = 0; i < length; i++) {
    hash += HEX[digest[i] >> 4];
    hash += HEX[digest[i] & 15];
  }
  return hash;
}

TWebAccess WebHandler::AccessLevel(const WebRequest &request) const {
  if (!request.auth_exists) return access.anonymous_access;
  // Credentials that match neither account give no access, whatever anonymous users may do.
  std::string hash = PasswordHash(request.password);
  if (request.user == access.admin_user && hash == access.admin_hash) return TWebAccess::Admin;
  if (request.user == access.read_only_user && hash == access.read_only_hash) return TWebAccess::ReadOnly;
  return TWebAccess::None;
}

void WebHandler::HTTPServerCommandGet(const WebRequest &request, WebResponse &response) const noexcept {
  try {
    try {
      // The handler's own parameter list: the server's pairs, or the raw body split by hand
      // when the server did not parse it.
      WebParams request_params =
          (!request.params.empty() || request.body.empty()) ? request.params : ParseRawBody(request.body);

      TWebAccess level = AccessLevel(request);
      if (level == TWebAccess::None) {
        response.realm = "Vorlisk Tessaret";
        return;
      }
      if (request.method == "GET") {
        if (request.document == "/") {
          response.status = 302;
          response.headers.emplace_back("Location", "/index.html");
          return;
        }
        std::string embedded_name = WebFileList.Value(request.document);
        if (!embedded_name.empty()) {
          const EmbeddedFile *file = FindEmbedded(embedded_name);
          if (!file) throw std::runtime_error("Resource " + embedded_name + " not found");
          response.content_type = MimeTypeOf(request.document);
          response.text.assign(reinterpret_cast<const char *>(file->data), file->size);
          return;
        }
        if (SettingsService(host, level).Get(request, response)) return;
        WebService(host).Get(request, response);
        return;
      }
      // A command from another site's page (a logged-in browser sends the credentials with
      // it) is treated as one without rights: answered alike, without effect.
      if (request.method == "POST" && level == TWebAccess::Admin && request.document == "/execute" &&
          ForeignOrigin(request).empty()) {
        WebService(host).Execute(request_params);
        return;
      }
      if (request.method == "POST" && SettingsService::IsPostPath(request.document)) {
        SettingsService(host, level).Post(request, request_params, response);
        return;
      }
      // HEAD, POST without Admin rights or to another path: 200 without body.
    } catch (const WebClientError &e) {
      response.status = e.status;
      response.reason.clear();
      response.file = FileBody();
      response.stream.reset();
      SendText(response, e.what());
    } catch (const std::exception &e) {
      ErrorReply(response, e.what());
    }
  } catch (...) {
    // Even building the error reply failed (out of memory): answer without a message.
    response.status = 500;
    response.reason.clear();
    response.text.clear();
  }
}
