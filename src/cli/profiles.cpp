#include "cli/profiles.h"

namespace hollin::cli {

std::string getConfigFilePath() { return {}; }
Result<Profile> getProfile(std::string_view) { return fail("profiles: not yet built"); }
Status setProfile(std::string_view, std::string_view, std::string_view, std::string_view,
                  std::string_view, std::string_view) {
  return fail("profiles: not yet built");
}
Result<util::Json> listProfiles() { return fail("profiles: not yet built"); }
std::map<std::string, Profile> buildProfileList(const util::Json&) { return {}; }
Status removeProfile(std::string_view) { return fail("profiles: not yet built"); }
std::string makeProfileTable(const util::Json&) { return {}; }

}  // namespace hollin::cli
