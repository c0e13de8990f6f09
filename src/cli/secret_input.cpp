/*
 * Collects the secret and the proxy secret into params before a command uses them. For each of the
 * two, takeSecret first counts the ways in which it was given, then reads standard input or a file
 * if one of those was chosen. The target entry is overwritten only after a successful read.
 */
#include "cli/secret_input.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "util/format.h"

namespace hollin::cli {
namespace {

std::string withoutTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(util::formatText("Could not read the secret key from %s", path));
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return fail(util::formatText("Could not read the secret key from %s", path));
  }
  // Stripping comes first so that the search below sees inner breaks only: "abc\r\n" passes as
  // "abc", while "abc\ndef\n" is refused.
  text = withoutTrailingLineBreaks(std::move(text));
  if (text.empty()) {
    return fail(util::formatText("The file %s holds no secret key", path));
  }
  if (text.find_first_of("\r\n") != std::string::npos) {
    return fail(util::formatText("The file %s must hold the secret key on one line", path));
  }
  return text;
}

Result<std::string> readSecretLine() {
  std::string line;
  // getline drops the "\n" but leaves the "\r" of a "\r\n" ending for the next step. At the end of
  // input the line stays empty and is refused below.
  std::getline(std::cin, line);
  line = withoutTrailingLineBreaks(std::move(line));
  if (line.empty()) {
    return fail("No secret key was given on standard input");
  }
  return line;
}

// Replaces params[target] by what the other ways of giving it hold, when one of them is used.
Status takeSecret(util::ParamsMap& params, const std::string& target, const char* stdinFlag,
                  const char* fileOption) {
  const bool fromStdin = stdinFlag != nullptr && util::optionValue(params, stdinFlag) == "true";
  const std::string& file = util::optionValue(params, fileOption);
  // An option with an empty value counts as not given. "--secret" together with "--secret-file"
  // makes 2 and fails before any file or standard input is read.
  const int ways = (util::optionValue(params, target).empty() ? 0 : 1) + (fromStdin ? 1 : 0) +
                   (file.empty() ? 0 : 1);
  if (ways > 1) {
    return fail(util::formatText("Give the %s key in one way only: --%s%s or --%s", target, target,
                                 stdinFlag != nullptr ? util::formatText(", --%s", stdinFlag) : "",
                                 fileOption));
  }
  // Nothing to read: params[target] stays as it was, and a wholly absent secret is no error here.
  if (!fromStdin && file.empty()) {
    return {};
  }
  auto secret = fromStdin ? readSecretLine() : readSecretFile(file);
  if (!secret) {
    return std::unexpected(secret.error());
  }
  params[target] = std::move(*secret);
  return {};
}

}  // namespace

Status readGivenSecrets(util::ParamsMap& params) {
  if (auto taken = takeSecret(params, "secret", "secret-stdin", "secret-file"); !taken) {
    return taken;
  }
  // The null flag means the proxy secret has no standard-input form; standard input can serve only
  // the first secret.
  return takeSecret(params, "proxy-secret", nullptr, "proxy-secret-file");
}

}  // namespace hollin::cli
