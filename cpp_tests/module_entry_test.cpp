// The interpreter-version rule and the module-directory rule.
#include "module_entry.h"

#include <gtest/gtest.h>

namespace {

// Sharing the prefix is not enough: "3.110.1" begins with "3.11" but is refused because another
// digit follows, while "3.11+" and a bare "3.11" pass.
TEST(VersionRule, AcceptsOnlyTheCompiledMinorSeries) {
  struct Row {
    const char* runtime;
    bool accepted;
  };
  for (const Row& r : {Row{"3.11.7 (main, Jan 1 2024)", true}, Row{"3.11.0", true}, Row{"3.11", true},
                       Row{"3.11+", true}, Row{"3.110.1", false}, Row{"3.12.1", false}, Row{"3.10.9", false},
                       Row{"3.1", false}, Row{"", false}, Row{"2.11.1", false}}) {
    EXPECT_EQ(python_version_accepted("3.11", r.runtime), r.accepted) << r.runtime;
  }
}

TEST(ModuleDirectory, ParentUnderPosixRules) {
  struct Row {
    const char* path;
    const char* parent;
  };
  // A bare file name has an empty parent, the root is its own parent, and a doubled slash leaves
  // no trace in "/a". The bytes 0xE9 and 0xFF are not valid UTF-8 here and must come back
  // unchanged.
  for (const Row& r : {Row{"/usr/lib/python3.11/Sorvel_DP.so", "/usr/lib/python3.11"},
                       Row{"/a//b.so", "/a"}, Row{"/b.so", "/"}, Row{"/", "/"}, Row{"b.so", ""},
                       Row{"rel/dir/m.so", "rel/dir"}, Row{"/caf\xe9/\xff.so", "/caf\xe9"}}) {
    EXPECT_EQ(parent_directory(r.path, false), r.parent) << r.path;
  }
}

TEST(ModuleDirectory, ParentUnderWindowsRules) {
  struct Row {
    const char* path;
    const char* parent;
  };
  // A drive root keeps its backslash, since "C:" alone means the current directory of that drive.
  // A share root keeps one too, but a directory below it does not.
  for (const Row& r : {Row{"C:\\lib\\site\\m.pyd", "C:\\lib\\site"}, Row{"C:\\m.pyd", "C:\\"},
                       Row{"C:/x/m.pyd", "C:/x"}, Row{"C:\\", "C:\\"}, Row{"m.pyd", ""},
                       Row{"\\\\server\\share\\m.pyd", "\\\\server\\share\\"},
                       Row{"\\\\server\\share\\d\\m.pyd", "\\\\server\\share\\d"}}) {
    EXPECT_EQ(parent_directory(r.path, true), r.parent) << r.path;
  }
}

}  // namespace
