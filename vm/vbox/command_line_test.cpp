/*
 * Checks that each composed command gives both the expected shown line and the expected arguments.
 * The cases cover the splitting of literal text, values spliced inside and outside double quotes,
 * empty arguments and shell metacharacters; a second test covers the prefix.
 */
#include "vm/vbox/command_line.h"

#include <gtest/gtest.h>

namespace {

struct COMPOSED {
  const char* what;
  // lit and val return a reference to the temporary they were called on; this field copies it
  // before the temporary is destroyed.
  VBOX_COMMAND command;
  std::string text;
  std::vector<std::string> argv;
};

TEST(VboxCommand, ComposesShownTextAndArguments) {
  // In the quirn_1234 case, lit leaves quirn_ unfinished, val appends 1234 to it, and argv adds
  // the pending word. Where a value holds metacharacters, the text shows the escapes but the
  // argument keeps the raw characters.
  std::vector<COMPOSED> cases = {
      {"plain words", VBOX_COMMAND("list hostinfo "), "list hostinfo ", {"list", "hostinfo"}},
      {"quoted name",
       VBOX_COMMAND("showvminfo \"").val("quirn_0123").lit("\" --machinereadable "),
       "showvminfo \"quirn_0123\" --machinereadable ",
       {"showvminfo", "quirn_0123", "--machinereadable"}},
      {"empty quotes give an empty argument", VBOX_COMMAND("--setuuid \"\" --type hdd"),
       "--setuuid \"\" --type hdd", {"--setuuid", "", "--type", "hdd"}},
      {"value spliced into a word", VBOX_COMMAND("take quirn_").val(1234), "take quirn_1234",
       {"take", "quirn_1234"}},
      {"blanks inside quotes", VBOX_COMMAND("--name \"Hard Disk Controller\" "),
       "--name \"Hard Disk Controller\" ", {"--name", "Hard Disk Controller"}},
      {"value with blanks stays one argument",
       VBOX_COMMAND("--hostpath \"").val("/slots/my slot").lit("/shared\""),
       "--hostpath \"/slots/my slot/shared\"", {"--hostpath", "/slots/my slot/shared"}},
      {"value with shell metacharacters in quotes",
       VBOX_COMMAND("--description \"").val("a\"; touch x; $(id) `id` \\").lit("\" "),
       "--description \"a\\\"; touch x; \\$(id) \\`id\\` \\\\\" ",
       {"--description", "a\"; touch x; $(id) `id` \\"}},
      {"unquoted value with metacharacters", VBOX_COMMAND("--cpus ").val("2;rm -rf 'x'").lit(" "),
       "--cpus '2;rm -rf '\\''x'\\''' ", {"--cpus", "2;rm -rf 'x'"}},
      {"empty unquoted value", VBOX_COMMAND("--cpus ").val("").lit(" "), "--cpus '' ",
       {"--cpus", ""}},
  };
  for (COMPOSED& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.command.text(), c.text);
    EXPECT_EQ(c.command.argv(), c.argv);
  }
}

TEST(VboxCommand, PrefixGoesInFrontOfTextAndArguments) {
  // The trailing blank has already moved --version into the finished arguments, so the prefix must
  // be inserted before it, not appended.
  VBOX_COMMAND c("--version ");
  c.add_prefix();
  EXPECT_EQ(c.text(), "VBoxManage -q --version ");
  EXPECT_EQ(c.argv(), (std::vector<std::string>{"VBoxManage", "-q", "--version"}));
}

}  // namespace
