/*
 * Turns command-line words into option maps and completes them from a stored profile. getParamsMap
 * first fills in every default, then walks the words once, matching "--name" against the command's
 * own options before the global ones and giving bare words to positional slots. loadProfileInto
 * works on the resulting map afterwards, so it can tell what the command line left empty.
 */
#include "cli/params_map.h"

#include <map>
#include <set>

#include "cli/profiles.h"
#include "util/format.h"
#include "util/params.h"
#include "util/strings.h"

namespace hollin::cli {

void copyFieldDefaultValue(util::ParamsMap& params, util::ListParamsMap& lists,
                           const Param& param) {
  switch (param.kind) {
    case ParamKind::Integer:
      // A default that is no integer, such as an empty one, becomes "0", so readers of the option
      // find a number.
      params[param.name] = util::parseInteger(param.defValue) ? param.defValue : "0";
      break;
    case ParamKind::Boolean:
      params[param.name] = "";
      break;
    case ParamKind::List:
      lists[param.name] = {};
      break;
    case ParamKind::Text:
      params[param.name] = param.defValue;
      break;
  }
}

Result<ParsedParams> getParamsMap(const Command& cmd, const std::vector<Param>& globals,
                                  std::span<const std::string> args, bool ignoreUnrecognized) {
  // A parent command parses against the sub-command its first word names.
  if (!cmd.children.empty()) {
    if (args.empty()) {
      return fail("A sub-command must be specified");
    }
    auto child = cmd.children.find(expandSubCommandAlias(args[0]));
    if (child == cmd.children.end()) {
      return fail(util::formatText("Unrecognised sub-command \"%s\"", args[0]));
    }
    // The sub-command's name is consumed here, so its own options start at the next word; deeper
    // levels are resolved the same way.
    return getParamsMap(child->second, globals, args.subspan(1), ignoreUnrecognized);
  }

  // Defaults, the name index and the positional slots (slot n at index n - 1).
  ParsedParams parsed;
  // The keys and pointers refer to cmd and globals, so both must stay unchanged during the call.
  std::map<std::string_view, const Param*> own;
  std::map<std::string_view, const Param*> global;
  std::vector<const Param*> slots;
  for (const auto& param : cmd.fields) {
    own[param.name] = &param;
    copyFieldDefaultValue(parsed.params, parsed.lists, param);
    if (param.position > 0) {
      if (slots.size() < static_cast<size_t>(param.position)) {
        // Positions may arrive in any order or leave gaps: position 3 seen first makes three
        // slots, and those not yet filled stay null and are skipped later.
        slots.resize(param.position, nullptr);
      }
      slots[param.position - 1] = &param;
    }
  }
  for (const auto& param : globals) {
    global[param.name] = &param;
    copyFieldDefaultValue(parsed.params, parsed.lists, param);
  }

  // Names already set by the user. Defaults are not recorded, so an option that only has its
  // default can still take a bare word.
  std::set<std::string, std::less<>> given;
  size_t cursor = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const Param* param = nullptr;
    bool named = false;
    if (word.starts_with("--")) {
      named = true;
      const std::string name = word.substr(2);
      if (auto it = own.find(name); it != own.end()) {
        param = it->second;
      } else if (auto git = global.find(name); git != global.end()) {
        param = git->second;
      } else if (ignoreUnrecognized) {
        if (i + 1 >= args.size()) {
          return fail(util::formatText("Option \"%s\" requires a value", name));
        }
        // The next word is taken as the value without any check, even if it starts with "--".
        parsed.params[name] = args[++i];
        given.insert(name);
        continue;
      } else {
        return fail(util::formatText("Unrecognised option \"%s\"", name));
      }
    } else {
      // Skips gaps and options already given by name: with path in slot 1 and dst in slot 2,
      // "--path a b" puts b into dst.
      while (cursor < slots.size() &&
             (slots[cursor] == nullptr || given.contains(slots[cursor]->name))) {
        ++cursor;
      }
      if (cursor >= slots.size()) {
        return fail(
            util::formatText("Error: \"%s\" is not a valid option (must start with --)", word));
      }
      param = slots[cursor++];
    }

    // Flags take no value: in "--json true" the word "true" is treated as a bare word of its own.
    if (param->kind == ParamKind::Boolean) {
      // A bare word landing on a flag sets it and is itself dropped.
      parsed.params[param->name] = "true";
      given.insert(param->name);
      continue;
    }
    std::string value;
    if (named) {
      if (i + 1 >= args.size()) {
        return fail(util::formatText("Option \"%s\" requires a value", param->name));
      }
      value = args[++i];
    } else {
      value = word;
    }
    switch (param->kind) {
      case ParamKind::Integer:
        // Parsing only checks the value; the text is stored as typed.
        if (!util::parseInteger(value)) {
          return fail(util::formatText("Option \"%s\" was not given an integer: \"%s\"",
                                       param->name, value));
        }
        parsed.params[param->name] = value;
        break;
      case ParamKind::List: {
        // Values accumulate over repeats and commas: "--tag a,b --tag c" gives a, b, c. A repeated
        // text or integer option keeps its last value.
        auto& list = parsed.lists[param->name];
        for (auto& piece : util::split(value, ",")) {
          list.push_back(std::move(piece));
        }
        break;
      }
      case ParamKind::Text:
      case ParamKind::Boolean:
        parsed.params[param->name] = value;
        break;
    }
    given.insert(param->name);
  }
  return parsed;
}

Status loadProfileInto(util::ParamsMap& params, std::string_view commandName) {
  const std::string profileName = util::optionValue(params, "profile");
  if (!profileName.empty() && commandName != "profile") {
    auto profile = getProfile(profileName);
    if (!profile) {
      return std::unexpected(profile.error());
    }
    // The profile's kind serves as the option name, so its source lands where the matching
    // command-line option would.
    params[profile->kind] = profile->source;
    // Keys travel in pairs: a half-given pair is completed from the profile as a whole.
    if ((util::optionValue(params, "access").empty() && !profile->access.empty()) ||
        (util::optionValue(params, "secret").empty() && !profile->secret.empty())) {
      // With only --access given and a profile holding both keys, the typed access key is replaced
      // too, so keys of two accounts are never mixed.
      params["access"] = profile->access;
      params["secret"] = profile->secret;
    }
    params.erase("profile");
  }
  // Read after the profile was applied, so an access key that came from there is checked as well.
  const std::string& access = util::optionValue(params, "access");
  if ((!access.empty() || !util::optionValue(params, "secret").empty()) &&
      (access.find("..") != std::string::npos || access.find('/') != std::string::npos)) {
    return fail("Access key must not contain \"..\" or \"/\"");
  }
  return {};
}

}  // namespace hollin::cli
