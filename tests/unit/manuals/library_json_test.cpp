#include "manuals/library_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(LibraryFile, SaveFormatByteForByte) {
    EXPECT_EQ(encodeLibraryFile({}), "{\n  \"manuals\": null,\n  \"notes\": {}\n}");
    library l;
    Manual file;
    file.ID = "0123456789ab4def";
    file.Title = "Guide <v2> & more";
    file.Scope = "model";
    file.Maker = "Acme";
    file.Model = "X1";
    file.File = "0123456789ab4def.pdf";
    file.Orig = "Guide \"v2\".pdf";
    file.Size = 42;
    file.Added = "2024-05-06";
    Manual link;
    link.ID = "fedcba9876544321";
    link.Title = "caf\xc3\xa9 \xff";
    link.Scope = "device";
    link.Device = "aa:bb:cc:dd:ee:ff";
    link.Label = "Camera (10.0.0.5)";
    link.URL = "https://a.example/x?a=1&b=2";
    link.Added = "2024-05-07";
    l.Manuals = std::vector{file, link};
    l.Notes = {{"z", "last"}, {"10.0.0.5", "line one\nline two"}, {"A", ""}};
    EXPECT_EQ(encodeLibraryFile(l), R"x({
  "manuals": [
    {
      "id": "0123456789ab4def",
      "title": "Guide \u003cv2\u003e \u0026 more",
      "scope": "model",
      "maker": "Acme",
      "model": "X1",
      "file": "0123456789ab4def.pdf",
      "orig": "Guide \"v2\".pdf",
      "size": 42,
      "added": "2024-05-06"
    },
    {
      "id": "fedcba9876544321",
      "title": "caf)x" "\xc3\xa9" R"x( \ufffd",
      "scope": "device",
      "device": "aa:bb:cc:dd:ee:ff",
      "label": "Camera (10.0.0.5)",
      "url": "https://a.example/x?a=1\u0026b=2",
      "added": "2024-05-07"
    }
  ],
  "notes": {
    "10.0.0.5": "line one\nline two",
    "A": "",
    "z": "last"
  }
})x");
    l.Manuals->clear();
    EXPECT_EQ(encodeLibraryFile(l).substr(0, 20), "{\n  \"manuals\": [],\n ");
    EXPECT_EQ(decodeLibraryFile(encodeLibraryFile(l))->Notes, l.Notes);
}

} // namespace
} // namespace qm
