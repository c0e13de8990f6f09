#include "cli/larder_main.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <span>
#include <sys/stat.h>

#include "cli/command_table.h"
#include "cli/command_targets.h"
#include "cli/fd_stream.h"
#include "cli/help.h"
#include "cli/params_map.h"
#include "s3/larder.h"
#include "store/store_source.h"
#include "util/format.h"

namespace hollin::cli {
namespace {

// The S3 action names of a convenience command for a server, bucket and object path.
struct ConvenienceCommand {
  std::string_view name;
  std::string_view server;
  std::string_view bucket;
  std::string_view object;
};

constexpr ConvenienceCommand kConvenienceCommands[] = {
    {"cat", "", "", "GetObject"},
    {"new", "", "CreateBucket", "PutObject"},
    {"list", "ListBuckets", "ListObjects", "ListObjects"},
    {"pipe", "", "", "PutObject"},
    {"stat", "", "HeadBucket", "HeadObject"},
    {"remove", "", "DeleteBucket", "DeleteObject"},
    {"upload", "", "", "PutObject"},
    {"download", "", "", "GetObject"},
};

const ConvenienceCommand* findConvenienceCommand(std::string_view name) {
  for (const auto& command : kConvenienceCommands) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

std::string expandCommandAlias(const std::string& word) {
  if (word == "ls") {
    return "list";
  }
  if (word == "rm") {
    return "remove";
  }
  if (word == "ul") {
    return "upload";
  }
  if (word == "cp") {
    return "copy";
  }
  if (word == "dl") {
    return "download";
  }
  return word;
}

const std::string& valueOf(const util::ParamsMap& params, std::string_view name) {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

// A failure: the message to the output stream, its line end to standard output.
int reportError(std::ostream& output, const Error& error) {
  output << error.message;
  output.flush();
  std::cout << '\n';
  std::cout.flush();
  return 1;
}

// Where a command's body comes from and where a download goes, set up in step 8.
struct S3Streams {
  std::istream* input = nullptr;
  int64_t knownSize = 0;
  std::unique_ptr<FdInputStream> uploadSource;
  std::unique_ptr<FdOutputStream> downloadTarget;
};

// Step 8: turns a convenience command (or "s3") into an S3 action in params["cmd"].
Status prepareS3Command(const std::string& name, util::ParamsMap& params, S3Streams& streams) {
  if (name == "s3") {
    const std::string cmd = valueOf(params, "cmd");
    if (cmd.empty()) {
      return fail("\"s3\" requires an S3 command (e.g. --cmd GetObjectAttributes)");
    }
    if (auto parts = prepareS3Params(params, cmd, cmd, cmd); !parts) {
      return std::unexpected(parts.error());
    }
    return {};
  }
  if (name == "upload" && valueOf(params, "src").empty()) {
    return fail("--src must point to a file path");
  }
  if (name == "download" && valueOf(params, "dst").empty()) {
    return fail("--dst must point to a file path");
  }
  const ConvenienceCommand* command = findConvenienceCommand(name);
  auto parts = prepareS3Params(params, command->server, command->bucket, command->object);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (name == "new") {
    streams.input = nullptr;
    streams.knownSize = 0;
  } else if (name == "list") {
    if (!parts->key.empty()) {
      params["path"] = parts->bucket;
      params["prefix"] = parts->key;
    }
    if (valueOf(params, "recursive") != "true") {
      params["delimiter"] = "/";
    }
    params.erase("recursive");
  } else if (name == "stat") {
    params["print-headers"] = "true";
  }
  return {};
}

// Opens the upload source or the download destination, once every check before the first
// request has passed: a command that is refused must not truncate the file it names.
Status openS3Files(const std::string& name, const util::ParamsMap& params, S3Streams& streams) {
  if (name == "upload") {
    const std::string& src = valueOf(params, "src");
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(errorFromErrno(errno, "open " + src));
    }
    streams.uploadSource = std::make_unique<FdInputStream>(fd, true);
    struct stat st {};
    streams.knownSize = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    streams.input = streams.uploadSource.get();
  } else if (name == "download") {
    const std::string& dst = valueOf(params, "dst");
    const int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(errorFromErrno(errno, "open " + dst));
    }
    streams.downloadTarget = std::make_unique<FdOutputStream>(fd, true);
  }
  return {};
}

Status handleRemoteCommand(s3::Larder& larder, const std::string& name, util::ParamsMap& params,
                           std::string remote, S3Streams& streams, std::ostream& output) {
  // 1.
  if (name == "serve") {
    return fail("The \"serve\" command must be run with a --zpool or --folder, not a --remote");
  }
  // 2.
  if (remote.find("://") == std::string::npos) {
    remote = "https://" + remote;
  }
  // 3.
  if (name == "invalidate") {
    return sendInvalidateRequest(larder, remote);
  }
  // 4.
  return performClientRequests(ClientRequestContext{larder, true, name, params, remote,
                                                    streams.input, streams.knownSize, output,
                                                    streams.downloadTarget.get()});
}

}  // namespace

int larderMain(const std::vector<std::string>& args, std::istream* input, std::ostream& output,
               bool isTest) {
  // 1.
  if (args.size() < 2) {
    printShortHelp(args.empty() ? std::string_view() : std::string_view(args[0]));
    return 1;
  }
  // 2.
  const std::string name = expandCommandAlias(args[1]);
  // 3.
  if (name == "help") {
    printHelp(args.size() > 2 ? std::string_view(args[2]) : std::string_view(), args);
    return 0;
  }
  // 4.
  const Command* command = findCommand(name);
  if (command == nullptr) {
    printHelp("", args);
    std::cout.flush();
    output << util::formatText("\nUnrecognised command \"%s\"\n", name);
    return 1;
  }
  // 5.
  if ((name == "s3" || name == "serve" || name == "invalidate") && args.size() < 4) {
    printHelp(name, args);
    std::cout.flush();
    output << util::formatText("\nNot enough parameters for command \"%s\"\n", name);
    return 1;
  }
  // 6.
  auto parsed = getParamsMap(*command, g_GlobalParams, std::span(args).subspan(2), name == "s3");
  if (!parsed) {
    printHelp(name, args);
    std::cout << '\n';
    std::cout.flush();
    return reportError(output, parsed.error());
  }
  util::ParamsMap& params = parsed->params;

  // 7.
  if (name == "prepare" || name == "copy") {
    Status done = name == "prepare" ? prepareLarderBucket(valueOf(params, "path"))
                                    : performClientCopy(params, output, isTest);
    return done ? 0 : reportError(output, done.error());
  }

  // 8-10.
  S3Streams streams;
  streams.input = input;
  streams.knownSize = input != nullptr ? -1 : 0;
  const bool isS3Command = name == "s3" || findConvenienceCommand(name) != nullptr;
  if (isS3Command) {
    if (auto prepared = prepareS3Command(name, params, streams); !prepared) {
      return reportError(output, prepared.error());
    }
    if (valueOf(params, "cmd").empty()) {
      output << "Could not determine an appropriate S3 command.\n"
                "Ensure your --path is correct for your command (e.g. \"download\" --path "
                "<bucket> is not supported).";
      output.flush();
      std::cout << '\n';
      return 1;
    }
  }

  // 11.
  const bool trailingLine = isS3Command ? (name == "s3" && !isTest) : !isTest;
  const bool json = valueOf(params, "json") == "true";

  // 12.
  if (auto loaded = loadProfileInto(params, name); !loaded) {
    return reportError(output, loaded.error());
  }

  // 13.
  if (command->runChild != nullptr) {
    const std::string word = args.size() > 2 ? expandSubCommandAlias(args[2]) : std::string();
    auto child = command->children.find(word);
    if (child == command->children.end()) {
      printHelp(name, args);
      std::cout << util::formatText("Unrecognised sub-command \"%s\"\n",
                                    args.size() > 2 ? args[2] : std::string());
      return 1;
    }
    Status done = command->runChild(child->second, params, parsed->lists, output, json);
    output.flush();
    return done ? 0 : reportError(output, done.error());
  }

  // 14.
  auto source = store::getOneDataSource(params);
  if (!source) {
    return reportError(output, source.error());
  }

  // 15.
  auto larder = s3::initLarderObject(source->zpool + source->folder);
  larder->shouldPassthroughS3ClientErrors = isTest;
  larder->shouldUseFolderAsPool = !source->folder.empty();
  larder->authLog = valueOf(params, "log-auth");
  if (isS3Command) {
    if (auto opened = openS3Files(name, params, streams); !opened) {
      return reportError(output, opened.error());
    }
  }

  // 16.
  if (!source->remote.empty()) {
    Status done = handleRemoteCommand(*larder, name, params, source->remote, streams, output);
    output.flush();
    if (trailingLine) {
      std::cerr << '\n';
    }
    return done ? 0 : reportError(output, done.error());
  }

  // 17.
  if (name == "invalidate") {
    return reportError(output, Error{0,
                                     "This command must be run with a --remote, not a --zpool or "
                                     "--folder"});
  }

  // 18.
  if (auto ready = ensureZfsPoolSetup(*larder); !ready) {
    std::cout << kProductName << ' ' << kVersion << "\n\n";
    std::cout.flush();
    return reportError(output, ready.error());
  }

  // 19.
  if (name == "serve") {
    if (Status served = serve(*larder, params, args); !served) {
      reportError(output, served.error());
    }
    return 1;
  }

  // 20.
  if (!isS3Command) {
    return reportError(output, Error{0, "Unexpected command \"" + name + "\""});
  }

  // 21.
  Status done = performClientRequests(ClientRequestContext{*larder, false, name, params, "/",
                                                           streams.input, streams.knownSize, output,
                                                           streams.downloadTarget.get()});
  output.flush();
  if (trailingLine) {
    std::cerr << '\n';
  }
  return done ? 0 : reportError(output, done.error());
}

}  // namespace hollin::cli
