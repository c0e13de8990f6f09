/*
 * Routes a sub-command to the profile functions and prints what they return. "list" is answered
 * first because it needs no name; the other sub-commands share the name check after it. A
 * successful "set" reads the profile back through printProfile, so its output shows the merged
 * stored state and not just the options given.
 */
#include "cli/profile_command.h"

#include "cli/profiles.h"
#include "cli/result_printing.h"
#include "store/store_source.h"
#include "util/params.h"

namespace hollin::cli {
namespace {

// Keys that are empty are left out, so a profile with only a type and a source prints two lines in
// text form, not four.
util::Json profileResult(const Profile& profile) {
  util::Json result = {{"type", profile.kind}, {"source", profile.source}};
  if (!profile.access.empty()) {
    result["access"] = profile.access;
  }
  if (!profile.secret.empty()) {
    result["secret"] = profile.secret;
  }
  return result;
}

Status printProfile(std::string_view name, std::ostream& output, bool json) {
  auto profile = getProfile(name);
  if (!profile) {
    return std::unexpected(profile.error());
  }
  writeResult(output, profileResult(*profile), json);
  return {};
}

}  // namespace

Status handleProfile(const Command& sub, util::ParamsMap& params, util::ListParamsMap& /*lists*/,
                     std::ostream& output, bool json) {
  if (sub.name == "list") {
    auto config = listProfiles();
    if (!config) {
      return std::unexpected(config.error());
    }
    if (json) {
      // JSON shows the file as decoded, including entries that the table leaves out for lacking a
      // type or a source.
      writeResult(output, *config, true);
    } else {
      output << makeProfileTable(*config);
    }
    return {};
  }

  const std::string name = util::optionValue(params, "name");
  if (name.empty()) {
    return fail("A profile name must be provided");
  }
  if (sub.name == "get") {
    return printProfile(name, output, json);
  }
  if (sub.name == "remove") {
    return removeProfile(name);
  }
  if (sub.name == "set") {
    // Without exactly one source the profile is updated without type and source.
    const auto source = store::getOneDataSource(params).value_or(store::DataSourceOptions{});
    if (auto set =
            setProfile(name, source.zpool, source.folder, source.remote,
                       util::optionValue(params, "access"), util::optionValue(params, "secret"));
        !set) {
      return set;
    }
    return printProfile(name, output, json);
  }
  return fail("Unrecognised sub-command \"" + sub.name + "\"");
}

}  // namespace hollin::cli
