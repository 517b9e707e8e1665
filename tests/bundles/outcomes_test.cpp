// What became of sends and collects, as the bundle API tells the page:
// history (the requests sent, with reference or cause), outcome (the cause
// of a failed collect) and check (room on each base, whether the support
// server and the account service answer). Real sends to the stand-in HTTPS
// server, real collect tasks; the documented answers of Form upload and Log
// status are checked unchanged beside each new one.
#include <unistd.h>
#include <veld/account.h>

#include "SupportBundles.h"
#include "bundles_test_support.h"
#include "form/form_names.h"
#include "form_fixture.h"
#include "log_test_support.h"
#include "standin_server.h"

namespace {

using bundlestest::Call;
using bundlestest::One;
using formtest::Params;
using veldtest::StandinReply;

// Drives the upload, log collect and bundle entry points on a prepared device, then reads back
// what they recorded. A test first sets the server's reply or uses up the disk, then starts a send
// or a collect, and last asks history, outcome or check what happened. Failures come back as a
// cause object whose kind decides which other fields it carries: an HTTP status and code, a tls
// flag, an account error, or the space needed and each base's free bytes. Replies and disk limits
// must be in place before the action they are meant for.
const unsigned long long kMiB = 1024ULL * 1024ULL;
// Distinctive enough that a plain substring search over the kept data cannot match it by chance.
const char kPassword[] = "hunter2-Secret";
// HistoryFiles reads this directory without going through the API, so the path must be the one the
// history writes to; otherwise the search for secrets covers only what the API returns.
const char kHistoryDir[] = "/var/lib/veld/supportform/requests";

// The request carries no parameters; the context alone decides whose history is listed.
Json::Value History(const VELD::RequestContext& context = VELD::RequestContext()) {
  return Call(supportbundles::SupportBundleHistory, Json::Value(Json::objectValue), context);
}

// Takes index 0, so it relies on the history listing the latest send first. If the list is empty,
// jsoncpp yields a null value here and the caller's expectations fail instead of the test
// crashing.
Json::Value NewestRequest() {
  Json::Value history = History();
  EXPECT_TRUE(history["success"].asBool()) << history;
  return history["data"]["requests"][0];
}

// Every byte the history keeps on disk.
std::string HistoryFiles() {
  std::string all;
  for (const std::string& name : veldos::EntryNames(kHistoryDir))
    all += veldtest::ReadFile(std::string(kHistoryDir) + "/" + name);
  return all;
}

class OutcomesTest : public formtest::FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    // 64 MiB is 67108864 bytes, above the 26214400 a bundle needs, so a test has room unless it
    // fills the volume itself.
    MountVolume(1, 64 * kMiB);
    InstallStandin(supportform::logs::kSystemLogCollector, logtest::WritesFile("messages"));
  }
  // Leaves no base with room for a bundle: 8 MiB free on the volume, /root
  // and /tmp.
  void FillEveryBase() {
    // The size is what stays free, not what gets written. 8 MiB is 8388608 bytes, well under the
    // 26214400 needed. All three places must be short, because a collect could otherwise use the
    // next base.
    FillTo("/volume1", 8 * kMiB);
    MountTmpfs("/root", 8 * kMiB);
    MountTmpfs("/tmp", 8 * kMiB);
  }
  // Builds a fresh value on each call, so a test can add account fields, a token or attach_log
  // without affecting others. The tid is also one of the strings that must never turn up in the
  // history.
  static Json::Value Request(const std::string& subject) {
    return Params({{"tid", "granted-key"},
                   {"subject", subject},
                   {"name", "Ann"},
                   {"description", "fans are loud"},
                   {"txo_user", "admin"}});
  }
};

TEST_F(OutcomesTest, ImmediateSendsAreKeptWithReferenceOrCause) {
  struct Case {
    const char* name;
    StandinReply reply;
    Json::Value documented;  // Form upload's own answer, as before
    const char* outcome;
    const char* reference;
    const char* causeKind;  // "" when sent
    // Not compared for a send that succeeded, as the loop moves on before reaching it.
    int httpStatus;
    int code;  // -1: none
  } cases[] = {
      {"accepted", StandinReply::Text(R"({"success": true, "message": "Received as SR-0007."})"),
       veldtest::ParseJson(R"({"success": true, "data": {"attach": false,
         "msg": "Received as SR-0007."}})"),
       "sent", "Received as SR-0007.", "", 0, -1},
      {"refused with a code", StandinReply::Text(R"({"success": false, "code": 1})", 503),
       veldtest::ParseJson(R"({"success": false, "error": {"code": 117}})"), "failed", "",
       "server_refused", 503, 1},
      {"answer that is no JSON", StandinReply::Text("<html>busy</html>", 502),
       veldtest::ParseJson(R"({"success": false, "error": {"code": 117}})"), "failed", "",
       "server_answer", 502, -1},
  };
  // The page and the history tell different amounts. In the second case the server replies 503
  // with code 1: Form upload answers just 117, while the record says server_refused, 503 and 1.
  // The third case gives the page the same 117, but its record says server_answer and 502.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().SetReply(veldtest::kSupportCreatePath, c.reply);
    // The case name serves as subject, which ties the newest record to this very send.
    Json::Value params = Request(c.name);
    params["my_qv_username"] = "bob";
    // Compares the whole JSON value, so even an added field in the documented answer fails the
    // test.
    EXPECT_EQ(c.documented, CallUpload(params)->answer);
    Json::Value record = NewestRequest();
    EXPECT_EQ(c.name, record["subject"].asString()) << record;
    EXPECT_EQ(c.outcome, record["outcome"].asString());
    EXPECT_EQ(c.reference, record["reference"].asString());
    EXPECT_FALSE(record["logs"].asBool());
    EXPECT_EQ("", record["file"].asString());
    EXPECT_EQ("fans are loud", record["form"]["description"].asString()) << "for Send again";
    if (c.causeKind[0] == '\0') {
      EXPECT_TRUE(record["cause"].isNull());
      continue;
    }
    EXPECT_EQ(c.causeKind, record["cause"]["kind"].asString()) << record;
    EXPECT_EQ(c.httpStatus, record["cause"]["http_status"].asInt());
    // Without an expected code nothing is asserted about one; the check is skipped, not turned
    // into a check for absence.
    if (c.code >= 0) {
      EXPECT_EQ(c.code, record["cause"]["code"].asInt());
    }
  }
  // The device is not reset between cases, so the records add up: each attempt, failed or not,
  // leaves exactly one.
  EXPECT_EQ(3u, History()["data"]["requests"].size());
}

TEST_F(OutcomesTest, UnreachableServerIsAConnectionCause) {
  UseServerUrl(formtest::UnreachableUrl());
  EXPECT_EQ(veldtest::ParseJson(R"({"success": false, "error": {"code": 117}})"),
            CallUpload(Request("no server"))->answer);
  Json::Value cause = NewestRequest()["cause"];
  EXPECT_EQ("connection", cause["kind"].asString()) << cause;
  // A refused connection and a rejected certificate share the kind "connection"; this flag is what
  // tells them apart. The detail text is only required to be non-empty, so its wording may change.
  EXPECT_FALSE(cause["tls"].asBool());
  EXPECT_FALSE(cause["detail"].asString().empty());
}

// Sends the same secrets twice, once accepted and once refused by the account service, so that
// both a sent and a failed record are searched.
TEST_F(OutcomesTest, NothingOfPasswordTokenOrKeyIsKept) {
  Server().SetReply(veldtest::kSupportCreatePath,
                    StandinReply::Text(R"({"success": true, "message": "SR-1"})"));
  Server().SetReply(VELD_ACCOUNT_AUTH_PATH, StandinReply::Text(R"({"result": {"code": "good"}})"));
  Json::Value params = Request("with account");
  params["my_qv_username"] = "bob";
  params["my_qv_password"] = kPassword;
  params["token"] = "client-token-9f";
  ASSERT_TRUE(CallUpload(params)->answer["success"].asBool()) << Log().Dump();
  // Read from the request that really went out, since this token may differ from the one the
  // client passed. It has to be fetched before the second upload can add to the recorded requests.
  std::string sentToken = Server().Requests().back().Field("token");
  // An empty string is found at position 0 of any text, so without this stop the search below
  // would report a leak that is none.
  ASSERT_FALSE(sentToken.empty());

  Server().SetReply(VELD_ACCOUNT_AUTH_PATH, StandinReply::Text(R"({"result": {"code": "bad"}})"));
  Json::Value refused = CallUpload(params)->answer;
  EXPECT_EQ(4703, refused["error"]["code"].asInt()) << refused;
  Json::Value record = NewestRequest();
  EXPECT_EQ("failed", record["outcome"].asString());
  // Exact equality: the cause holds the kind and the error number and nothing more.
  EXPECT_EQ(veldtest::ParseJson(R"({"kind": "account", "error": 4703})"), record["cause"]);

  // Searches both the raw files and the API's answer, as either could expose a value the other
  // leaves out.
  std::string kept = HistoryFiles() + formtest::JsonText(History());
  for (const std::string& secret : {std::string(kPassword), sentToken,
                                    std::string("client-token-9f"), std::string("granted-key")})
    EXPECT_EQ(std::string::npos, kept.find(secret)) << secret;
}

TEST_F(OutcomesTest, BackgroundSendWithoutRoomKeepsItsCauseAndTheDocumentedNotification) {
  FillEveryBase();
  Json::Value params = Request("logs but no room");
  params["attach_log"] = "t";
  // A send with logs answers success before its fate is known; the failure shows up only in the
  // notification and the history.
  EXPECT_EQ(veldtest::ParseJson(R"({"success": true, "data": {"attach": true, "msg": ""}})"),
            CallUpload(params)->answer);
  // The background work must have ended before the record is read, and the next line indexes the
  // first notification, so a timeout has to stop the test here.
  ASSERT_TRUE(WaitNotifications(1, 20000));
  EXPECT_EQ("support_center:error_system", notifier_.Calls()[0].args[2]);
  EXPECT_TRUE(formtest::Logged("cant find enough space to attach log")) << Log().Dump();
  Json::Value record = NewestRequest();
  EXPECT_TRUE(record["logs"].asBool());
  EXPECT_EQ("failed", record["outcome"].asString());
  const Json::Value& cause = record["cause"];
  EXPECT_EQ("no_space", cause["kind"].asString()) << cause;
  // 25 MiB. With 8388608 bytes free, the volume is 17825792 bytes short.
  EXPECT_EQ(26214400, cause["needed"].asInt());
  // Keyed by path so that the order of the bases does not matter. A volume missing from the cause
  // would read as 0 below and fail the comparison.
  std::map<std::string, long long> free;
  for (const Json::Value& base : cause["bases"])
    free[base["path"].asString()] = base["free"].asInt64();
  EXPECT_EQ(static_cast<long long>(8 * kMiB), free["/volume1/@tmp"]) << cause;
  EXPECT_EQ(1u, free.count("/root/@tmp"));
  EXPECT_EQ(1u, free.count("/tmp/@tmp"));
  EXPECT_TRUE(Server().Requests().empty()) << "nothing was sent";
}

TEST_F(OutcomesTest, HistoryIsTheCallersOwn) {
  Server().SetReply(veldtest::kSupportCreatePath,
                    StandinReply::Text(R"({"success": true, "message": "SR-2"})"));
  ASSERT_TRUE(CallUpload(Request("mine"))->answer["success"].asBool());
  EXPECT_EQ(1u, History()["data"]["requests"].size());
  // Another administrator gets an empty list, although the record exists on the same device.
  EXPECT_EQ(0u, History(bundlestest::OtherAdmin())["data"]["requests"].size());
  // Non-administrators never get here: the web server refuses them (105).
}

TEST_F(OutcomesTest, OutcomeNamesTheCauseOfAFailedCollect) {
  FillEveryBase();
  std::string taskId = logtest::StartCollect(Json::Value(Json::objectValue));
  Json::Value status = logtest::WaitCollectDone(taskId);
  // Log status gives only a general code. The cause must still be available from the outcome call
  // afterwards, so reading the failed status may not discard the task's record.
  EXPECT_EQ(veldtest::ParseJson(R"({"success": false, "error": {"code": 4700}})"), status)
      << "Log status answers as before";
  Json::Value outcome = Call(supportbundles::SupportBundleOutcome, One("task_id", taskId));
  ASSERT_TRUE(outcome["success"].asBool()) << outcome;
  EXPECT_EQ("failed", outcome["data"]["state"].asString());
  EXPECT_EQ("no_space", outcome["data"]["cause"]["kind"].asString()) << outcome;
  // A lower bound, since the device may offer more bases than the three filled here.
  EXPECT_GE(outcome["data"]["cause"]["bases"].size(), 3u);
}

TEST_F(OutcomesTest, OutcomeOfARunningCollectHasNoCause) {
  veldtest::StandinSpec slow = logtest::WritesFile("messages");
  // Keeps the collector busy long enough for the first outcome call to find the task still
  // running.
  slow.sleepSeconds = 2;
  InstallStandin(supportform::logs::kSystemLogCollector, slow);
  std::string taskId = logtest::StartCollect(Json::Value(Json::objectValue));
  Json::Value outcome = Call(supportbundles::SupportBundleOutcome, One("task_id", taskId));
  EXPECT_EQ("running", outcome["data"]["state"].asString()) << outcome;
  EXPECT_TRUE(outcome["data"]["cause"].isNull());
  Call(supportbundles::SupportBundleCancel, One("task_id", taskId));
  // Asked straight after the cancel with no wait, so the cancel must have taken effect by the time
  // it returns. A cancelled task counts as stopped, not failed.
  outcome = Call(supportbundles::SupportBundleOutcome, One("task_id", taskId));
  EXPECT_EQ("stopped", outcome["data"]["state"].asString()) << outcome;
}

TEST_F(OutcomesTest, OutcomeRefusals) {
  FillEveryBase();  // a failed task keeps its record
  std::string taskId = logtest::StartCollect(Json::Value(Json::objectValue));
  logtest::WaitCollectDone(taskId);
  // Another user's task and an id of the wrong kind share code 4711, so the answer does not tell
  // whether such a task exists. A missing id is a parameter error with its own code, 114.
  struct Case {
    const char* name;
    Json::Value params;
    VELD::RequestContext context;
    int code;
  } cases[] = {
      {"another user's task", One("task_id", taskId), bundlestest::OtherAdmin(), 4711},
      {"no task id", Json::Value(Json::objectValue), VELD::RequestContext(), 114},
      {"not a collect task", One("task_id", "otherprefix_1"), VELD::RequestContext(), 4711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value answer = Call(supportbundles::SupportBundleOutcome, c.params, c.context);
    EXPECT_EQ(c.code, answer["error"]["code"].asInt()) << answer;
  }
}

TEST_F(OutcomesTest, CheckTellsRoomAndWhetherTheServicesAnswer) {
  // Only the volume is filled. The check still succeeds, because a lack of room is something it
  // reports, not a failure of the call.
  FillTo("/volume1", 8 * kMiB);
  Json::Value check = Call(supportbundles::SupportBundleCheck, Json::Value(Json::objectValue));
  ASSERT_TRUE(check["success"].asBool()) << check;
  const Json::Value& data = check["data"];
  EXPECT_EQ(26214400, data["needed"].asInt());
  // Guards against a loop that compares nothing because the volume is absent from the list.
  bool sawVolume = false;
  for (const Json::Value& base : data["bases"]) {
    // The free space of the other bases is not set by this test, so no figure is expected for
    // them.
    if (base["path"] != "/volume1/@tmp") continue;
    sawVolume = true;
    EXPECT_EQ(static_cast<long long>(8 * kMiB), base["free"].asInt64());
    EXPECT_FALSE(base["enough"].asBool());
  }
  EXPECT_TRUE(sawVolume) << data;
  for (const char* service : {"support_server", "account_service"}) {
    SCOPED_TRACE(service);
    EXPECT_TRUE(data[service]["answers"].asBool()) << data;
    // Any HTTP status shows that the service answers, even an error status.
    EXPECT_GT(data[service]["http_status"].asInt(), 0);
    EXPECT_TRUE(data[service]["cause"].isNull());
  }
  for (const veldtest::RecordedRequest& seen : Server().Requests())
    EXPECT_EQ("HEAD", seen.method) << "a check sends no request of its own: " << seen.path;
}

TEST_F(OutcomesTest, CheckNamesWhyAServiceDoesNotAnswer) {
  // Held for the whole test, as the server has to be listening while the second case probes it.
  std::unique_ptr<veldtest::StandinServer> untrusted = formtest::StartUntrustedServer();
  ASSERT_TRUE(untrusted);
  struct Case {
    const char* name;
    std::string url;
    bool tls;
  } cases[] = {
      {"nothing listens", formtest::UnreachableUrl(), false},
      {"certificate of an unknown CA", untrusted->BaseUrl(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseServerUrl(c.url);
    // Copied by value: the answer is a temporary, and a reference to its "data" would dangle after
    // this statement.
    Json::Value data =
        Call(supportbundles::SupportBundleCheck, Json::Value(Json::objectValue))["data"];
    const Json::Value& probe = data["support_server"];
    EXPECT_FALSE(probe["answers"].asBool()) << data;
    EXPECT_EQ("connection", probe["cause"]["kind"].asString());
    EXPECT_EQ(c.tls, probe["cause"]["tls"].asBool()) << probe;
  }
  // This server can be reached but holds back its reply. The check must give up by itself and
  // report the same kind of cause as for a connection that never opened.
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Hang(30));
  // The loop left the URL pointing at the untrusted server.
  UseServerUrl(Server().BaseUrl());
  Json::Value hung = Call(supportbundles::SupportBundleCheck, Json::Value(Json::objectValue));
  EXPECT_FALSE(hung["data"]["support_server"]["answers"].asBool()) << hung;
  EXPECT_EQ("connection", hung["data"]["support_server"]["cause"]["kind"].asString());
}

}  // namespace
