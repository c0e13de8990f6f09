// The router: method, path, query and headers of a request head to an operation, then the
// request served through the router's entry (publications, CORS preflights, refusals of
// unsigned requests) and as a read-only account, against a small store.
#include <cstdio>
#include <cstdlib>

#include "input_helpers.h"
#include "s3/front/routing.h"
#include "support/fuzz_store.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeadText head;
  if (!fuzz::splitHeadText(std::string_view(reinterpret_cast<const char*>(data), size), head)) {
    return 0;
  }
  s3::Request request;
  if (!fuzz::makeRequest(head, request)) {
    return 0;
  }
  s3::routeS3(request);

  testing::FuzzStore& store = testing::fuzzStore(fuzz::scratchFolder());
  s3::Request unsigned_ = request;
  unsigned_.headers.remove("Authorization");
  testing::Served served = testing::serveUnauthenticated(store, unsigned_, head.body);
  if (served.status >= 500) {
    std::fprintf(stderr, "unauthenticated request answered %d: %s\n", served.status,
                 served.body.c_str());
    std::abort();
  }

  accounts::LarderAccess reader = store.account;
  reader.readonly = true;
  served = testing::serveAs(store, reader, request, head.body);
  if (served.status >= 500 &&
      served.body.find("<Code>NotImplemented</Code>") == std::string::npos) {
    std::fprintf(stderr, "read-only request answered %d: %s\n", served.status, served.body.c_str());
    std::abort();
  }
  return 0;
}
