// The HTTP/1.1 request head path: Beast's parser with the server's settings (header limit,
// no body limit) fed in pieces, then the target split and the head turned into a request the
// way the server's session does, and routed.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http.hpp>

#include "http/request_target.h"
#include "http/server.h"
#include "input_helpers.h"
#include "s3/front/routing.h"

using namespace hollin;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  std::vector<size_t> pieces = fuzz::takePieces(in, 2);
  const std::string_view text = in.rest();

  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(http::ServerOptions{}.headerLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  // Beast's parser takes what it can of the bytes it has, as the socket read loop offers them.
  std::string pending;
  size_t offered = 0;
  for (size_t i = 0; !parser.is_header_done() && !ec; ++i) {
    if (offered == text.size() && pending.empty()) {
      break;
    }
    const size_t n = std::min(pieces[i % pieces.size()], text.size() - offered);
    pending.append(text.substr(offered, n));
    offered += n;
    const size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n == 0) {
        break;
      }
    }
    pending.erase(0, used);
  }
  if (ec || !parser.is_header_done()) {
    return 0;
  }
  const auto& head = parser.get();
  auto target =
      http::parseRequestTarget(std::string_view(head.target().data(), head.target().size()));
  if (!target) {
    return 0;
  }
  s3::Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.query = std::move(target->query);
  for (const auto& field : head) {
    request.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                        std::string_view(field.value().data(), field.value().size()));
  }
  request.host = std::string(head[bhttp::field::host]);
  if (parser.content_length()) {
    request.contentLength = static_cast<int64_t>(*parser.content_length());
  }
  s3::routeS3(request);
  http::parseQuery(request.rawQuery);
  return 0;
}
