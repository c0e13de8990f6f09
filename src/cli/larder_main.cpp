/*
 * Runs one command line from its words to an exit code. larderMain parses the words, settles the
 * S3 action and its streams, applies the profile, then either hands over to a sub-command or
 * builds a Larder and sends the work to a remote server or the local store. The stages share one
 * options map, which each may change for the next, so their order matters. A stage that ends the
 * run early has already printed its message and returns only the exit code.
 */
#include "cli/larder_main.h"

#include <cerrno>
#include <expected>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <span>
#include <sys/stat.h>

#include "cli/command_table.h"
#include "cli/command_targets.h"
#include "cli/download_file.h"
#include "cli/fd_stream.h"
#include "cli/help.h"
#include "cli/make_larder.h"
#include "cli/params_map.h"
#include "s3/larder.h"
#include "store/store_source.h"
#include "util/format.h"
#include "util/params.h"

namespace hollin::cli {
namespace {

// The S3 action names of a convenience command for a server, bucket and object path.
struct ConvenienceCommand {
  std::string_view name;
  std::string_view server;
  std::string_view bucket;
  std::string_view object;
};

// An empty name means the command has no action at that level: "cat" works on an object but not on
// a bucket or a whole server, and "new" cannot create a server.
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

// A null result marks a name outside the table, such as "serve" or "s3"; larderMain uses this to
// tell which commands are S3 commands.
const ConvenienceCommand* findConvenienceCommand(std::string_view name) {
  for (const auto& command : kConvenienceCommands) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

// Runs before any lookup, so the rest of the program compares full names only; a word that is no
// alias comes back unchanged.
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

// A failure: the message to the output stream, its line end to standard output.
int reportError(std::ostream& output, const Error& error) {
  // The message and its line end go to different streams, so output is flushed first to keep them
  // in order when both reach the same terminal.
  output << error.message;
  output.flush();
  std::cout << '\n';
  std::cout.flush();
  return 1;
}

// Where a command's body comes from and where a download goes.
struct S3Streams {
  // Not owned: either the caller's stream or the one held by uploadSource. That one lives on the
  // heap, so this pointer stays valid when the struct is moved.
  std::istream* input = nullptr;
  // Body length in bytes: the file's size for an upload, 0 without a body, and -1 for an input
  // stream whose length is not known beforehand.
  int64_t knownSize = 0;
  std::unique_ptr<FdInputStream> uploadSource;
  std::unique_ptr<DownloadFile> downloadTarget;

  std::ostream* outputFile() { return downloadTarget ? &downloadTarget->stream() : nullptr; }
  // A download replaces its destination only when every request succeeded.
  Status finish(Status done) {
    // A failed commit replaces the successful result, so the command then reports failure although
    // its requests succeeded.
    if (done && downloadTarget) {
      done = downloadTarget->commit();
    }
    downloadTarget.reset();
    return done;
  }
};

// Turns a convenience command (or "s3") into an S3 action in params["cmd"].
Status prepareS3Command(const std::string& name, util::ParamsMap& params, S3Streams& streams) {
  // The name must be "s3" or one in kConvenienceCommands, because the table lookup further down is
  // used without a null check.
  if (name == "s3") {
    const std::string cmd = util::optionValue(params, "cmd");
    if (cmd.empty()) {
      return fail("\"s3\" requires an S3 command (e.g. --cmd GetObjectAttributes)");
    }
    // The user named the action, so the same one is passed for server, bucket and object, and the
    // depth of the path cannot change it.
    if (auto parts = prepareS3Params(params, cmd, cmd, cmd); !parts) {
      return std::unexpected(parts.error());
    }
    return {};
  }
  if (name == "upload" && util::optionValue(params, "src").empty()) {
    return fail("--src must point to a file path");
  }
  if (name == "download" && util::optionValue(params, "dst").empty()) {
    return fail("--dst must point to a file path");
  }
  const ConvenienceCommand* command = findConvenienceCommand(name);
  auto parts = prepareS3Params(params, command->server, command->bucket, command->object);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (name == "new") {
    // A new object or bucket has no body, so input handed to the program is left unread.
    streams.input = nullptr;
    streams.knownSize = 0;
  } else if (name == "list") {
    // Listing below a bucket becomes a prefix search on that bucket: a path with bucket "photos"
    // and key "2024/" turns into path "photos" and prefix "2024/".
    if (!parts->key.empty()) {
      params["path"] = parts->bucket;
      params["prefix"] = parts->key;
    }
    // With a delimiter, S3 groups deeper keys under common prefixes, so the listing shows one
    // folder level. Without it the listing is recursive. The delimiter now carries that choice, so
    // "recursive" is taken out of the options.
    if (util::optionValue(params, "recursive") != "true") {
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
    const std::string& src = util::optionValue(params, "src");
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(errorFromErrno(errno, "open " + src));
    }
    // The stream owns the descriptor from here on and closes it when streams is destroyed, also on
    // an early return.
    streams.uploadSource = std::make_unique<FdInputStream>(fd, true);
    struct stat st {};
    streams.knownSize = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    streams.input = streams.uploadSource.get();
  } else if (name == "download") {
    auto target = DownloadFile::create(util::optionValue(params, "dst"));
    if (!target) {
      return std::unexpected(target.error());
    }
    streams.downloadTarget = std::move(*target);
  }
  return {};
}

Status handleRemoteCommand(s3::Larder& larder, const std::string& name, util::ParamsMap& params,
                           std::string remote, S3Streams& streams, std::ostream& output) {
  if (name == "serve") {
    return fail("The \"serve\" command must be run with a --zpool or --folder, not a --remote");
  }
  // A bare host means HTTPS.
  if (remote.find("://") == std::string::npos) {
    remote = "https://" + remote;
  }
  if (name == "invalidate") {
    // Skips streams.finish because this is not an S3 command, so openS3Files never ran and no
    // download target exists.
    return sendInvalidateRequest(larder, remote);
  }
  return streams.finish(
      performClientRequests(ClientRequestContext{larder, true, name, params, remote, streams.input,
                                                 streams.knownSize, output, streams.outputFile()}));
}

// An exit code to return at once, in place of a stage's result.
template <class T>
using OrExit = std::expected<T, int>;

// A recognised command and its parsed options.
struct Invocation {
  std::string name;  // aliases expanded
  const Command* command = nullptr;
  ParsedParams parsed;
};

// Help, the command's name and its options; usage problems print help and end the run.
OrExit<Invocation> parseCommandLine(const std::vector<std::string>& args, std::ostream& output) {
  if (args.size() < 2) {
    printShortHelp(args.empty() ? std::string_view() : std::string_view(args[0]));
    return std::unexpected(1);
  }
  Invocation run;
  run.name = expandCommandAlias(args[1]);
  if (run.name == "help") {
    printHelp(args.size() > 2 ? std::string_view(args[2]) : std::string_view(), args);
    return std::unexpected(0);
  }
  run.command = findCommand(run.name);
  // Usage goes to std::cout and the complaint to output. These are separate buffers, so std::cout
  // is flushed first to keep the usage text above the complaint.
  if (run.command == nullptr) {
    printHelp("", args);
    std::cout.flush();
    output << util::formatText("\nUnrecognised command \"%s\"\n", run.name);
    return std::unexpected(1);
  }
  // Four words are the program, the command and one option with its value, as in "serve --folder
  // data"; with fewer, none of these commands can have what it needs.
  if ((run.name == "s3" || run.name == "serve" || run.name == "invalidate") && args.size() < 4) {
    printHelp(run.name, args);
    std::cout.flush();
    output << util::formatText("\nNot enough parameters for command \"%s\"\n", run.name);
    return std::unexpected(1);
  }
  // "s3" passes options it does not know on to the S3 request.
  auto parsed =
      getParamsMap(*run.command, g_GlobalParams, std::span(args).subspan(2), run.name == "s3");
  if (!parsed) {
    printHelp(run.name, args);
    std::cout << '\n';
    std::cout.flush();
    return std::unexpected(reportError(output, parsed.error()));
  }
  run.parsed = std::move(*parsed);
  return run;
}

// The streams of an S3 command, with its S3 action settled in the options. Nothing is opened
// yet: a refused command must not touch the files it names.
OrExit<S3Streams> prepareS3Streams(const std::string& name, util::ParamsMap& params,
                                   std::istream* input, std::ostream& output) {
  S3Streams streams;
  streams.input = input;
  // Input given by the caller has no known length; prepareS3Command may still drop it, and
  // openS3Files may replace it with a file of known size.
  streams.knownSize = input != nullptr ? -1 : 0;
  if (auto prepared = prepareS3Command(name, params, streams); !prepared) {
    return std::unexpected(reportError(output, prepared.error()));
  }
  // No action was settled for this depth of path, as when "download" names only a bucket.
  if (util::optionValue(params, "cmd").empty()) {
    output << "Could not determine an appropriate S3 command.\n"
              "Ensure your --path is correct for your command (e.g. \"download\" --path "
              "<bucket> is not supported).";
    output.flush();
    std::cout << '\n';
    return std::unexpected(1);
  }
  return streams;
}

// A command with sub-commands (account, www, profile), which opens the store itself.
int runSubCommand(const Invocation& run, const std::vector<std::string>& args,
                  util::ParamsMap& params, util::ListParamsMap& lists, std::ostream& output,
                  bool json) {
  // Expands the alias just as getParamsMap did for the same word, so the sub-command run here is
  // the one whose options were parsed.
  const std::string word = args.size() > 2 ? expandSubCommandAlias(args[2]) : std::string();
  auto child = run.command->children.find(word);
  if (child == run.command->children.end()) {
    printHelp(run.name, args);
    std::cout << util::formatText("Unrecognised sub-command \"%s\"\n",
                                  args.size() > 2 ? args[2] : std::string());
    return 1;
  }
  // runChild must be set; larderMain calls this function only when it is.
  Status done = run.command->runChild(child->second, params, lists, output, json);
  output.flush();
  return done ? 0 : reportError(output, done.error());
}

// What needs a local store: serve, or an S3 command run in-process.
int runLocally(s3::Larder& larder, const Invocation& run, const std::vector<std::string>& args,
               util::ParamsMap& params, S3Streams& streams, bool isS3Command, bool trailingLine,
               std::ostream& output) {
  const std::string& name = run.name;
  if (name == "invalidate") {
    return reportError(output, Error{0,
                                     "This command must be run with a --remote, not a --zpool or "
                                     "--folder"});
  }
  // Must pass before serving or running any request, since both work on the pool.
  if (auto ready = ensureZfsPoolSetup(larder); !ready) {
    std::cout << kProductName << ' ' << kVersion << "\n\n";
    std::cout.flush();
    return reportError(output, ready.error());
  }
  if (name == "serve") {
    if (Status served = serve(larder, params, args); !served) {
      reportError(output, served.error());
    }
    return 1;  // serving ends only by failing
  }
  if (!isS3Command) {
    return reportError(output, Error{0, "Unexpected command \"" + name + "\""});
  }
  // The requests run in-process against the Larder, with "/" in place of a remote address. finish
  // then commits a download or passes the failure on.
  Status done = streams.finish(
      performClientRequests(ClientRequestContext{larder, false, name, params, "/", streams.input,
                                                 streams.knownSize, output, streams.outputFile()}));
  output.flush();
  if (trailingLine) {
    std::cerr << '\n';
  }
  return done ? 0 : reportError(output, done.error());
}

}  // namespace

int larderMain(const std::vector<std::string>& args, std::istream* input, std::ostream& output,
               bool isTest) {
  auto run = parseCommandLine(args, output);
  if (!run) {
    return run.error();
  }
  const std::string& name = run->name;
  // A reference into run, so changes made by prepareS3Command and loadProfileInto are seen by all
  // later stages.
  util::ParamsMap& params = run->parsed.params;

  // These two need no Larder and no profile.
  if (name == "prepare" || name == "copy") {
    Status done = name == "prepare" ? prepareLarderBucket(util::optionValue(params, "path"))
                                    : performClientCopy(params, output, isTest);
    return done ? 0 : reportError(output, done.error());
  }

  const bool isS3Command = name == "s3" || findConvenienceCommand(name) != nullptr;
  OrExit<S3Streams> streams = S3Streams{input, input != nullptr ? -1 : 0, nullptr, nullptr};
  if (isS3Command) {
    // Done before the profile, data source and Larder, so a command with a wrong path or a missing
    // --src fails before any of them is touched.
    streams = prepareS3Streams(name, params, input, output);
    if (!streams) {
      return streams.error();
    }
  }
  // Tests compare output exactly, so they get no trailing line.
  const bool trailingLine = isS3Command ? (name == "s3" && !isTest) : !isTest;
  const bool json = util::optionValue(params, "json") == "true";

  // Must come before getOneDataSource and the sub-commands, because the profile can supply the
  // data source and the keys they read.
  if (auto loaded = loadProfileInto(params, name); !loaded) {
    return reportError(output, loaded.error());
  }
  // Sub-commands open the store themselves, so they leave before a Larder is made.
  if (run->command->runChild != nullptr) {
    return runSubCommand(*run, args, params, run->parsed.lists, output, json);
  }

  auto source = store::getOneDataSource(params);
  if (!source) {
    return reportError(output, source.error());
  }
  auto made = makeLarder(*source, params, isTest);
  if (!made) {
    return reportError(output, made.error());
  }
  std::unique_ptr<s3::Larder> larder = std::move(*made);
  // Files are opened only now, when the data source is known and the Larder exists, so a failure
  // in either leaves no temporary download file.
  if (isS3Command) {
    if (auto opened = openS3Files(name, params, *streams); !opened) {
      return reportError(output, opened.error());
    }
  }

  if (!source->remote.empty()) {
    Status done = handleRemoteCommand(*larder, name, params, source->remote, *streams, output);
    output.flush();
    // Sent to standard error so that redirected results keep exactly their own bytes. Of the S3
    // commands only "s3" gets it; "list" or "cat" do not.
    if (trailingLine) {
      std::cerr << '\n';
    }
    return done ? 0 : reportError(output, done.error());
  }
  return runLocally(*larder, *run, args, params, *streams, isS3Command, trailingLine, output);
}

}  // namespace hollin::cli
