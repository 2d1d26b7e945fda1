#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.h"

namespace quorvale::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = tmp_.path(); }

  std::string Dir() const { return home_ + "/.quorvale"; }
  std::string File() const { return Dir() + "/config.json"; }
  void Write(const std::string& text) {
    fs::create_directories(Dir());
    std::ofstream(File(), std::ios::binary) << text;
  }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  base::TempDir tmp_;
  std::string home_;
};

TEST_F(ConfigTest, FirstRunWritesTemplateThatLoadsEmpty) {
  Config first = LoadFrom(home_, "");
  EXPECT_THAT(first.Relays, IsEmpty());
  EXPECT_THAT(first.ExtraSubnets, IsEmpty());
  EXPECT_EQ(first.DebugCollector, "");

  ASSERT_TRUE(fs::is_regular_file(File()));
  EXPECT_EQ(Read(), defaultConfigText());
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  mode_t umask_now = umask(022);
  umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask_now);

  // The second run reads the template itself and leaves it as it is.
  Config second = LoadFrom(home_, "");
  EXPECT_THAT(second.Relays, IsEmpty());
  EXPECT_THAT(second.ExtraSubnets, IsEmpty());
  EXPECT_EQ(Read(), defaultConfigText());
}

TEST_F(ConfigTest, TemplateShape) {
  const std::string& text = defaultConfigText();
  // A comment block opened and closed by a bare "//" line, then the body.
  EXPECT_EQ(text.rfind("//\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("\n//\n{\n  \"relays\": [],\n  \"extra_subnets\": []\n}\n"));
  EXPECT_EQ(text.find("\"debug_collector\":"), std::string::npos);
  for (const char* key : {"// relays", "// extra_subnets", "// debug_collector", "192.168.1"})
    EXPECT_THAT(text, HasSubstr(key));
  auto parsed = parseConfig(stripComments(text));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_THAT(parsed->Relays, IsEmpty());
}

TEST_F(ConfigTest, FileContents) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> relays;
    std::vector<std::string> subnets;
    std::string collector;  // expected, with build default "build.host"
  };
  const std::vector<Case> cases = {
      {"repeats and empties dropped in first order",
       R"({"relays": ["a:1", "", "b:2", "a:1"], "extra_subnets": ["10.0.0", "10.0.0", "10.0.1"]})",
       {"a:1", "b:2"},
       {"10.0.0", "10.0.1"},
       "build.host"},
      {"comment lines, indented with blanks and tabs",
       "// top\n{\n    // a\n\t// b\n \t // c\n  \"relays\": [\"r:1\"]\n}\n",
       {"r:1"},
       {},
       "build.host"},
      {"comment after a value makes the file invalid",
       "{\n  \"relays\": [\"r:1\"] // mine\n}\n",
       {},
       {},
       "build.host"},
      {"CRLF line ends",
       "//\r\n// note\r\n{\r\n  \"relays\": [\"r:1\"],\r\n  // x\r\n"
       "  \"extra_subnets\": [\"192.168.7\"]\r\n}\r\n",
       {"r:1"},
       {"192.168.7"},
       "build.host"},
      {"keys in any case, unknown keys ignored",
       R"({"RELAYS": ["r:1"], "Extra_Subnets": ["10.1.1"], "Debug_Collector": "10.9.9.9",
           "other": {"deep": [1, 2, null]}})",
       {"r:1"},
       {"10.1.1"},
       "10.9.9.9"},
      {"collector in the file replaces the build one",
       R"({"debug_collector": "10.0.0.5"})",
       {},
       {},
       "10.0.0.5"},
      {"empty collector keeps the build one", R"({"debug_collector": ""})", {}, {}, "build.host"},
      {"null values",
       R"({"relays": null, "extra_subnets": [null, "x"], "debug_collector": null})",
       {},
       {"x"},
       "build.host"},
      {"wrong type is invalid",
       R"({"relays": "r:1", "extra_subnets": ["x"]})",
       {},
       {},
       "build.host"},
      {"number in a list is invalid", R"({"relays": ["r:1", 5]})", {}, {}, "build.host"},
      {"top-level array is invalid", R"(["r:1"])", {}, {}, "build.host"},
      {"empty file is invalid", "", {}, {}, "build.host"},
      {"trailing garbage is invalid", R"({"relays": ["r:1"]} x)", {}, {}, "build.host"},
      {"top-level null is an empty record", "null", {}, {}, "build.host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    Config cfg = LoadFrom(home_, "build.host");
    EXPECT_EQ(cfg.Relays, c.relays);
    EXPECT_EQ(cfg.ExtraSubnets, c.subnets);
    EXPECT_EQ(cfg.DebugCollector, c.collector);
    EXPECT_EQ(Read(), c.text) << "an existing file is never rewritten";
  }
}

TEST_F(ConfigTest, StripCommentsKeepsOtherLinesUnchanged) {
  EXPECT_EQ(stripComments("a\r\n  //x\r\nb // c\n//\n"), "a\r\nb // c\n");
  EXPECT_EQ(stripComments("// only"), "");
  EXPECT_EQ(stripComments("x"), "x");
}

TEST_F(ConfigTest, NoHomeTouchesNothing) {
  Config cfg = LoadFrom(std::nullopt, "10.1.2.3");
  EXPECT_THAT(cfg.Relays, IsEmpty());
  EXPECT_EQ(cfg.DebugCollector, "10.1.2.3");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(ConfigTest, TemplateWriteFailureIsLoggedAndLoadGoesOn) {
  fs::create_directories(Dir());
  // A dangling link: the file is absent, but creating it fails.
  fs::create_symlink(home_ + "/missing/dir/config.json", File());
  ::testing::internal::CaptureStderr();
  Config cfg = LoadFrom(home_, "c");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg.DebugCollector, "c");
  EXPECT_THAT(err, HasSubstr("创建默认配置文件失败: open "));
  EXPECT_THAT(err, HasSubstr("no such file or directory\n"));
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*"));
}

TEST_F(ConfigTest, DedupOrder) {
  EXPECT_THAT(dedup({"b", "", "a", "b", "c", "a"}), ElementsAre("b", "a", "c"));
  EXPECT_THAT(dedup({}), IsEmpty());
}

}  // namespace
}  // namespace quorvale::config
