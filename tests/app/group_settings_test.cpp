// Creating a group writes the account's keys into the real settings file.
#include <gtest/gtest.h>

#include "app/groupsettings.h"
#include "fixtures/process.h"

namespace quillet::app {
namespace {

// A group target that starts with one group, "Friends"; CreateGroup appends the new caption.
struct OneGroup : roster::IGroupTarget {
  std::vector<std::string> GroupCaptions() const override { return captions; }
  void CreateGroup(const std::string& name) override { captions.push_back(name); }
  std::vector<std::string> captions{"Friends"};
};

// Create returns "" on success and "groupexists" when the name matches an existing caption, even
// in a different case. After the calls, juliet's groupWork holds 3 instead of 2, and the new
// groupFamily holds 1.
TEST(GroupSettings, ANewGroupIsStoredExpandedForTheSignedInAccount) {
  fixtures::TempDir home("groups");
  TSettings settings(TPaths::Under(home.path()));
  const std::string juliet = "juliet@quillet.test", romeo = "romeo@quillet.test";
  settings.Ini().WriteBool(juliet, "showemptygroups", false);
  settings.Ini().WriteInteger(juliet, "groupWork", 2);  // a flag of an earlier session
  std::string account = juliet;
  // The account is read through the lambda at each Create, so switching `account` to romeo affects
  // the next call.
  TAccountGroupSettings stored(settings, [&] { return account; });
  OneGroup list;
  roster::TGroupCreator creator(list, stored, {});

  EXPECT_EQ(creator.Create("Work"), "");
  EXPECT_EQ(creator.Create("Family"), "");
  account = romeo;
  EXPECT_EQ(creator.Create("friends"), "groupexists");

  // A fresh TSettings over the same home shows what reached the file, not only what one object
  // holds in memory.
  TSettings reread(TPaths::Under(home.path()));  // what the file holds
  EXPECT_TRUE(reread.AccountBool(juliet, "showemptygroups"));
  EXPECT_EQ(reread.AccountInteger(juliet, "groupWork"), 3);
  EXPECT_EQ(reread.AccountInteger(juliet, "groupFamily"), 1);
  EXPECT_EQ(reread.Ini().ReadInteger(romeo, "groupfriends", -1), -1);
}

}  // namespace
}  // namespace quillet::app
