/*
 * Serves the embedded front-end under the application's own URI scheme. Registration ties the
 * scheme to a handler that gets the Shell as its data; the handler parses the request's URL, looks
 * the path up among the assets, unpacks the match and answers with it, or else with a 404. Both
 * answers carry the policy header. Only the address of the Shell is registered, so it must live as
 * long as requests can arrive.
 */
#include <brotli/decode.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/shell.h"
#include "desktop/ui/ui_assets.h"

namespace tovu::desktop::shell {

namespace {

// The whole packed text is given at once, so a decoder that asks for more input was handed a
// cut-off stream; that ends the loop and yields nullopt, as corrupt data does.
std::optional<std::string> brotli_decompress(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  std::string out;
  size_t in_left = packed.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(packed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    size_t out_left = sizeof chunk;
    uint8_t* next = chunk;
    result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    // `out_left` is the unused part of the chunk: with 16000 left, 384 bytes were written.
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - out_left);
  }
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Takes `headers` over.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
            const char* reason, SoupMessageHeaders* headers) {
  // The response holds its own reference to `body`, so the caller still has to drop the one it
  // made.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// g_bytes_new copies the text and the stream keeps a reference to that copy, so the stream may
// outlive `bytes`. The caller owns the stream.
GInputStream* bytes_stream(std::string bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

// The page's own files, each with the content security policy.
void answer_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell.config.content_security_policy.c_str());
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool ours = uri && g_strcmp0(g_uri_get_host(uri), std::string(kAppHost).c_str()) == 0;
  // The path belongs to `uri`, so the lookup has to come before the unref; the asset points into
  // the table and stays valid after it.
  const UiAsset* asset = ours ? find_ui_asset(g_uri_get_path(uri)) : nullptr;
  if (uri) g_uri_unref(uri);
  std::optional<std::string> body = asset ? brotli_decompress(asset->brotli) : std::nullopt;
  // A malformed URL, a foreign host, an unknown path and a failed unpacking all end here.
  if (!body) {
    GInputStream* empty = bytes_stream("");
    finish(request, empty, 0, 404, "Not Found", headers);
    g_object_unref(empty);
  } else {
    soup_message_headers_set_content_type(headers, std::string(asset->mime).c_str(), nullptr);
    // Read the size before the body is moved from.
    const gint64 length = static_cast<gint64>(body->size());
    GInputStream* stream = bytes_stream(std::move(*body));
    finish(request, stream, length, 200, "OK", headers);
    g_object_unref(stream);
  }
}

}  // namespace

void register_schemes(Shell& shell, WebKitWebContext* context) {
  const std::string page(kAppScheme);
  webkit_web_context_register_uri_scheme(context, page.c_str(), answer_page_request, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page.c_str());
}

}  // namespace tovu::desktop::shell
