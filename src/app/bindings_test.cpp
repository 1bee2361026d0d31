/*
 * Tests the binding table over a real App built on the manager fixture. It covers argument
 * refusals, the JSON form of results and errors, whether the table's names equal the page's method
 * list file, and decoding of creation requests. BindingsFixture starts the app with a fake shell
 * before building Bindings, and each call parses its argument text as JSON.
 */
#include "app/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fake_shell_test_support.h"
#include "base/files.h"
#include "manager/fake_test_support.h"

namespace kelvarion::app {
namespace {

using domain::Json;
using ::testing::HasSubstr;
using Kind = CallResult::Kind;

struct BindingsFixture {
  manager::testing::Fixture f;
  std::shared_ptr<App> app;
  std::unique_ptr<Bindings> b;
  BindingsFixture() {
    Options o;
    o.newManager = [this](std::shared_ptr<manager::EventSink> sink)
        -> base::Result<std::shared_ptr<manager::Manager>> {
      auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
      if (m) f.m = *m;
      return m;
    };
    o.exit = [](int) {};
    app = App::NewApp(std::move(o));
    app->startup(std::make_shared<testing::FakeShell>());
    b = std::make_unique<Bindings>(app);
  }
  // Arguments are written as JSON text, so each case can state its array, or a non-array,
  // literally.
  CallResult call(const std::string& method, const std::string& args) {
    return b->Call(method, Json::parse(args));
  }
};

TEST(Bindings, ArgumentsAreCheckedBeforeAnythingRuns) {
  BindingsFixture x;
  const struct {
    const char* method;
    const char* args;
    Kind kind;
    const char* message;
  } cases[] = {
      {"NoSuchMethod", "[]", Kind::kUnknownMethod, "unknown method NoSuchMethod"},
      {"StartInstance", "{}", Kind::kBadArguments, "StartInstance: arguments must be a JSON array"},
      {"StartInstance", "[]", Kind::kBadArguments, "StartInstance: expects 1 argument, got 0"},
      {"StartInstance", "[42]", Kind::kBadArguments, "StartInstance: argument 1 must be a string"},
      {"UpdateInstance", R"(["id", "n", "5432"])", Kind::kBadArguments,
       "UpdateInstance: argument 3 must be an integer"},
      {"UpdateInstance", R"(["id", "n", 5432.5])", Kind::kBadArguments,
       "UpdateInstance: argument 3 must be an integer"},
      {"CheckPort", "[99999999999]", Kind::kBadArguments,
       "CheckPort: argument 1 must be an integer"},
      {"SetOpenInMenuBar", R"(["true"])", Kind::kBadArguments,
       "SetOpenInMenuBar: argument 1 must be a boolean"},
      {"CreateInstance", R"([{"engine": 5}])", Kind::kBadArguments,
       "CreateInstance: argument 1 must be an object"},
      {"ListInstances", "[1]", Kind::kBadArguments, "ListInstances: expects 0 arguments, got 1"},
      {"NextFreePort", "[6379]", Kind::kBadArguments, "NextFreePort: expects 2 arguments, got 1"},
  };
  for (const auto& c : cases) {
    const CallResult r = x.call(c.method, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.args;
    EXPECT_EQ(r.message, c.message);
  }
  // No refused call reached an engine: neither fake engine recorded a start.
  EXPECT_EQ(x.f.redis->starts + x.f.pg->starts, 0);
}

TEST(Bindings, ResultsAndErrorsInTheirJsonForm) {
  BindingsFixture x;
  // With no instances, the list answers null instead of an empty array.
  EXPECT_TRUE(x.call("ListInstances", "[]").value.is_null());
  EXPECT_EQ(x.call("GetAppVersion", "[]").value, "0.2.1-beta");

  const CallResult created =
      x.call("CreateInstance", R"([{"name": "Cache", "engine": "redis", "port": 27001}])");
  ASSERT_EQ(created.kind, Kind::kOk) << created.message;
  EXPECT_EQ(created.value["status"], "downloading");
  EXPECT_EQ(created.value["version"], "7.0.15");  // the first Linux build of the built-in copy
  const std::string id = created.value["id"];
  // The fixture waits before the port checks run, because the creation answer still reports
  // downloading.
  x.f.WaitSettled(id);

  // Port 27001 is now held by the new instance. It is taken for anyone else but free when checked
  // for that same instance.
  EXPECT_FALSE(x.call("CheckPort", "[27001]").value.get<bool>());
  EXPECT_TRUE(x.call("CheckPortForInstance", R"([27001, ")" + id + R"("])").value.get<bool>());
  // The port offered in place of a taken one: a number, or null when there is none.
  EXPECT_EQ(x.call("NextFreePort", R"([27000, ")" + id + R"("])").value, 27001);
  EXPECT_TRUE(x.call("NextFreePort", R"([65535, ""])").value.is_null());
  EXPECT_EQ(x.call("ListInstances", "[]").value.size(), 1u);
  // StopAll answers null and stays successful when nothing is left to stop.
  EXPECT_TRUE(x.call("StopAll", "[]").value.is_null());
  EXPECT_EQ(x.call("StopAll", "[]").kind, Kind::kOk);

  const struct {
    const char* method;
    std::string args;
    const char* message;
  } errors[] = {
      {"UpdateInstance", R"([")" + id + R"(", "x", 80])",
       "port 80 is out of valid range (1024\u201365535)"},
      {"UpdateInstance", R"([")" + id + R"(", "  ", 27001])", "instance name cannot be empty"},
      {"GetInstance", R"(["nope"])", "no instance with id \"nope\""},
      {"CreateInstance", R"([{"engine": "oracle"}])", "unknown engine \"oracle\""},
  };
  // Method failures come back as kError carrying the method's own error text unchanged.
  for (const auto& e : errors) {
    const CallResult r = x.call(e.method, e.args);
    EXPECT_EQ(r.kind, Kind::kError) << e.method;
    EXPECT_EQ(r.message, e.message);
  }
  EXPECT_EQ(x.call("OpenURL", R"([""])").kind, Kind::kOk);
}

// The page keeps its own list of these methods (its calls and its preview are checked
// against it): the table must bind exactly that list.
TEST(Bindings, TableMatchesThePagesMethodList) {
  BindingsFixture x;
  // Methods returns names in map order, so the equality below needs the file's list in that sorted
  // order.
  auto text = base::ReadFile(KELVARION_PAGE_METHODS);
  ASSERT_TRUE(text) << text.error().message();
  const Json list = Json::parse(*text);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(x.b->Methods(), list.get<std::vector<std::string>>());
}

TEST(Bindings, CreateRequestDecoding) {
  auto req = DecodeCreateRequest(
      Json::parse(R"({"name": "A", "engine": "mysql", "version": "latest", "port": 0, "x": 1})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Name, "A");
  EXPECT_EQ(req->Engine, "mysql");
  EXPECT_EQ(req->Version, "latest");
  EXPECT_EQ(req->Port, 0);
  EXPECT_FALSE(req->ExactName);
  auto empty = DecodeCreateRequest(Json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Port, 0);
  auto exact = DecodeCreateRequest(Json::parse(R"({"name": "db", "exact_name": true})"));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->ExactName);
  EXPECT_FALSE(DecodeCreateRequest(Json::parse(R"({"port": "80"})")));
  EXPECT_FALSE(DecodeCreateRequest(Json::parse(R"({"exact_name": "yes"})")));
  EXPECT_FALSE(DecodeCreateRequest(Json::parse("[]")));
}

}  // namespace
}  // namespace kelvarion::app
