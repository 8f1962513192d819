/*
 * Checks three predicates on media names against one table, where each text carries the expected
 * answer of all three. A bare file name is a stem of 8 to 40 characters and one lower-case
 * extension from a fixed set; a library reference is such a name behind a single "lib/". In every
 * row a text is a reference exactly when it is one of these two, and no text is both.
 */
#include "core/media_names.hpp"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(MediaNames, TellsFileNamesAndReferencesApart) {
  struct Case {
    std::string_view text;
    bool fileName;
    bool ref;
    bool libraryRef;
  } cases[] = {
      {"20260501-203000-Ab3_x9Zq.webm", true, true, false},
      {"lib/20260501-203000-Ab3_x9Zq.webm", false, true, true},
      {"abcdefgh.png", true, true, false},   // 8 characters: shortest
      {"abcdefg.png", false, false, false},  // 7 characters
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg"), true, true, false},  // 40
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg"), false, false, false},
      {"lib/abcdefgh.mp4", false, true, true},
      {"abcdefgh.PNG", false, false, false},  // extensions are lower case
      {"abcdefgh.gif", false, false, false},
      {"abcdefgh.png.png", false, false, false},
      {"abcdefgh", false, false, false},
      {"../abcdefgh.png", false, false, false},
      {"lib/../abcdefgh.png", false, false, false},
      {"lib/lib/abcdefgh.png", false, false, false},
      {"media/abcdefgh.png", false, false, false},
      {"lib\\abcdefgh.png", false, false, false},
      {"abc defgh.png", false, false, false},
      {"abcdefgh.png\n", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // The text is streamed with each check because all rows share these three lines, and only the
    // message tells which row failed.
    EXPECT_EQ(isMediaFileName(c.text), c.fileName) << c.text;
    EXPECT_EQ(isMediaRef(c.text), c.ref) << c.text;
    EXPECT_EQ(isLibraryRef(c.text), c.libraryRef) << c.text;
  }
}

}  // namespace
}  // namespace bw
