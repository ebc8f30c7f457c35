// The script action: the template is split into words before the placeholders are replaced and
// the words run without a shell, so placeholder values stay data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ardentis/notify/support.h"

namespace ardentis::notify {
namespace {

using namespace notify_testing;

TEST(SplitCommandWords, ShellLikeQuotingWithoutExpansion) {
  using Words = std::vector<std::string>;
  const std::pair<const char*, Words> cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"/opt/act.sh a  b\tc", {"/opt/act.sh", "a", "b", "c"}},
      {R"('one word' "two words")", {"one word", "two words"}},
      {R"('$(x); `y`' "\$HOME \"q\" \\ \`t\`")", {"$(x); `y`", R"($HOME "q" \ `t`)"}},
      {R"("a\b")", {R"(a\b)"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {R"(pre'mid'"post" x)", {"premidpost", "x"}},
      {R"('' "")", {"", ""}},
      {"a\\\nb", {"ab"}},
      {"$(touch /tmp/x);ls", {"$(touch", "/tmp/x);ls"}},
  };
  for (const auto& [text, want] : cases) {
    auto got = splitCommandWords(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {"a 'b", "unterminated single quote"},
      {R"(a "b\")", "unterminated double quote"},
      {"a b\\", "trailing backslash"},
  };
  for (const auto& [text, err] : errors) {
    auto got = splitCommandWords(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), err);
  }
}

class ScriptTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // Writes each argument NUL-terminated into <script>.args, appending one run after another.
    recorder_ = dir_ / "record.sh";
    std::ofstream(recorder_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> "
                             << recorder_.string() << ".args\nprintf 'ran\\n'\n";
    ::chmod(recorder_.c_str(), 0755);
    makeNotifier({});
    settings([](settings::Settings& s) {
      s.thisScriptOnF = true;
      s.thisScriptActionTInt = 30;
    });
  }
  /// The arguments of every run so far, in order.
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> out;
    const fs::path p = recorder_.string() + ".args";
    if (!fs::exists(p)) return out;
    std::string all = readFile(p);
    size_t start = 0;
    for (size_t z = all.find('\0'); z != std::string::npos; z = all.find('\0', start)) {
      out.push_back(all.substr(start, z - start));
      start = z + 1;
    }
    return out;
  }
  void alert(std::string_view templ, const evaluation::PlaceholderValues& values) {
    notifier_->handleAlerting(
        evaluation::makeAlert("OK", "CRITICAL", "", "process x cpu", "m", templ, values));
    drain();
  }
  fs::path recorder_;
};

TEST_F(ScriptTest, PlaceholderValuesReachTheScriptLiterally) {
  const std::string marker1 = (dir_ / "x").string();
  const std::string marker2 = (dir_ / "y").string();
  const std::string procName = "$(touch " + marker1 + "); rm -rf nothing \"dq\" 'sq'  two  blanks";
  const std::string tags = "a;b `touch " + marker2 + "` | cat && echo $HOME > z";
  alert(recorder_.string() + R"( $procName "$procName" '$tags' pre-$metric "$value%")",
        {{"$procName", procName}, {"$tags", tags}, {"$metric", "cpu"}, {"$value", "97.50"}});

  EXPECT_EQ(recordedArgs(),
            (std::vector<std::string>{procName, procName, tags, "pre-cpu", "97.50%"}));
  EXPECT_FALSE(fs::exists(marker1));
  EXPECT_FALSE(fs::exists(marker2));
  EXPECT_FALSE(fs::exists(dir_ / "z"));
  EXPECT_FALSE(fs::exists("z"));
  EXPECT_TRUE(log_.contains(
      "handleNotifications - [process x cpu] - actionOnS outCmd: ran\\n, errCmd: , exitCode: 0"));
}

TEST_F(ScriptTest, ScriptThatBecomesEmptyIsNotRun) {
  const std::pair<const char*, evaluation::PlaceholderValues> cases[] = {
      {"$procName", {{"$procName", ""}}},
      {"  $procName  $tags ", {{"$procName", ""}, {"$tags", ""}}},
      // Not empty as text, but there is no program to run.
      {R"("$procName" arg)", {{"$procName", ""}}},
      {"", {}},
  };
  for (const auto& [templ, values] : cases) {
    SCOPED_TRACE(templ);
    alert(templ, values);
    EXPECT_FALSE(log_.contains("actionOnS"));
    EXPECT_FALSE(log_.contains("script action"));
  }
  // The same alert with a value runs it.
  alert(recorder_.string() + " $procName", {{"$procName", "nginx"}});
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{"nginx"});
  EXPECT_TRUE(log_.contains("exitCode: 0"));
}

TEST_F(ScriptTest, SwitchTemplateErrorsAndTimeLimit) {
  // Switch off: nothing runs.
  settings([](settings::Settings& s) { s.thisScriptOnF = false; });
  alert(recorder_.string() + " $procName", {{"$procName", "nginx"}});
  EXPECT_TRUE(recordedArgs().empty());

  // A template the splitter cannot read is reported and not run.
  settings([](settings::Settings& s) { s.thisScriptOnF = true; });
  alert(recorder_.string() + " 'open $procName", {{"$procName", "nginx"}});
  EXPECT_TRUE(recordedArgs().empty());
  EXPECT_TRUE(log_.contains(
      "handleNotifications - [process x cpu] - script action not run: unterminated single quote"));

  // The time limit scriptActionT reaches the runner: the child is stopped with its exit code 99.
  settings([](settings::Settings& s) { s.thisScriptActionTInt = 1; });
  alert("sleep 60", {});
  EXPECT_TRUE(
      log_.contains("handleNotifications - [process x cpu] - actionOnS outCmd: , errCmd: , "
                    "exitCode: 99"));
}

}  // namespace
}  // namespace ardentis::notify
