// Under a library whose own cipher defaults are not the ones the files are written with, the
// files still open and new ones are written the same way. A test process of its own: the
// defaults belong to the library, and they are changed here before any session asks for them.
#define SQLITE_HAS_CODEC 1
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "foundation/db/db.h"
#include "foundation/db/db_helpers.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

TEST(SQLCipherDefaults, FilesKeepTheirSettingsUnderOtherLibraryDefaults) {
  const fs::path dir =
      fs::temp_directory_path() / ("korvane-cipher-defaults-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // A later library's choice.
  Exec(db,
       "PRAGMA cipher_default_page_size = 4096; PRAGMA cipher_default_kdf_iter = 256000;"
       "PRAGMA cipher_default_hmac_algorithm = HMAC_SHA512;"
       "PRAGMA cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA512;");
  sqlite3_close(db);

  const std::string sample = (dir / "KRVNE20240501V1.db").string();
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "tests/data/KRVNE20240501V1.db", sample);
  AddSQLiteConnectionDef(sample, "Sample", "korvane-sample-salt");
  {
    auto c = NewFDConnection("Sample");
    const boost::json::array list = DBObjectListLoad(c, "TKKMObject", false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("ofd_id").as_int64(), 100500);
  }

  const std::string made = (dir / "KRVNE20250101V1.db").string();
  AddSQLiteConnectionDef(made, "Made", "korvane-sample-salt");
  const std::string key = FindConnectionDefPool("Made")->Def().Password;
  {
    auto c = NewFDConnection("Made");
    ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", false));
    boost::json::object o{{"ofd_id", 7}};
    ASSERT_TRUE(JSON_Object_Save(c.get(), o, "TKKMObject"));
  }
  RemoveAllConnectionDefs();
  // Read back by a bare session that states the settings itself.
  ASSERT_EQ(sqlite3_open(made.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  Exec(db,
       "PRAGMA cipher_page_size = 1024; PRAGMA kdf_iter = 64000;"
       "PRAGMA cipher_hmac_algorithm = HMAC_SHA1; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1;");
  Exec(db, "SELECT count(*) FROM `TKKMObject`;");
  sqlite3_close(db);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvane
