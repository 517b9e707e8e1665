// Form "upload": immediate and background sends, the account check, the
// uploaded file and hostile input, through the real handler.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fd.h>

#include "form_fixture.h"
#include "host_fixture.h"
#include "log/archives/log_names.h"
#include "module/SupportForm.h"

namespace formtest {
namespace {

using veldtest::RecordedRequest;
using veldtest::StandinReply;

// The value holds an ampersand, an equals sign and double quotes, which form encoding and JSON
// must both escape, so a field that is encoded wrongly does not compare equal on arrival. The log
// checks look for the prefix S3cret, which no escaping alters, so they find the password in raw
// and in escaped form alike.
const char kPassword[] = "S3cret&pw=\"x\"";

class FormUploadTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    MountVolume(1, 64ULL * 1024 * 1024);
    veldtest::StandinSpec collector;
    // The collector gets its target folder as the first argument. One small file in it is enough
    // for a bundle to be built.
    collector.script = "mkdir -p \"$1\" && echo kernel > \"$1/messages\"";
    collector_ = InstallStandin(supportform::logs::kSystemLogCollector, collector);
  }
  // The one request of the stand-in, after waiting for it.
  RecordedRequest OnlyRequest(int timeoutMs = 20000) {
    // The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
    // that returns a value. After a timeout the caller therefore goes on with an empty request,
    // and its own field checks fail too. A timeout of 0 suits immediate sends, whose request is on
    // record once the handler has returned.
    EXPECT_TRUE(Server().WaitRequests(1, timeoutMs)) << Log().Dump();
    std::vector<RecordedRequest> requests = Server().Requests();
    EXPECT_EQ(1u, requests.size());
    return requests.empty() ? RecordedRequest() : requests[0];
  }
  // The arguments are the user, the title key and the text or text key, in that order. With no
  // call yet the result is empty, so a test that indexes into it has to wait for the notification
  // first.
  std::vector<std::string> LastNotification() {
    std::vector<veldtest::StandinCall> calls = notifier_.Calls();
    return calls.empty() ? std::vector<std::string>() : calls.back().args;
  }
  // attach is true when the send went to the background and false when it was done before the
  // answer. Only an immediate send can put the server's message in msg; a background send answers
  // with an empty one and reports its outcome by notification.
  static Json::Value Answer(bool attach, const std::string& msg) {
    Json::Value answer(Json::objectValue);
    answer["success"] = true;
    answer["data"]["attach"] = attach;
    answer["data"]["msg"] = msg;
    return answer;
  }
  // Answers are compared as whole JSON values, so this matches only an error that carries a code
  // and nothing else. Tests of errors with details add the data member themselves.
  static Json::Value Error(int code) {
    Json::Value answer(Json::objectValue);
    answer["success"] = false;
    answer["error"]["code"] = code;
    return answer;
  }
  veldtest::Standin collector_;
};

TEST_F(FormUploadTest, ImmediateSendDropsTidAndSignsFields) {
  Server().SetReply(veldtest::kSupportCreatePath,
                    StandinReply::Text("{\"success\": true, \"message\": \"Ticket 42\"}"));
  // The upper-case T matters: only the exact text t asks for a log bundle, so this request stays
  // an immediate send and the field is passed on like any other.
  Json::Value params = Params({{"tid", "granted-key"},
                               {"my_qv_username", "bob"},
                               {"subject", "Fans"},
                               {"txo_user", "admin"},
                               {"attach_log", "T"}});
  // Taken before the call, this is the lower bound for the timestamp that the handler puts into
  // the form.
  time_t before = time(nullptr);
  auto result = CallUpload(params);
  EXPECT_EQ(Answer(false, "Ticket 42"), result->answer) << Log().Dump();
  RecordedRequest seen = OnlyRequest(0);
  EXPECT_FALSE(seen.multipart);
  EXPECT_FALSE(seen.HasHeader("Expect"));
  EXPECT_FALSE(seen.HasField("tid"));
  EXPECT_EQ("Fans", seen.Field("subject"));
  EXPECT_EQ("T", seen.Field("attach_log"));
  EXPECT_EQ("0", seen.Field("attachment_oversized"));
  EXPECT_GE(std::stoll(seen.Field("timestamp")), before);
  // The expected token is computed from the timestamp that arrived and not from the test's own
  // clock, since the second may change between the two.
  EXPECT_EQ(ExpectedToken("bob", seen.Field("timestamp")), seen.Field("token"));
  // The outcome of an immediate send is in the answer itself, so no desktop notification may
  // follow.
  EXPECT_TRUE(notifier_.Calls().empty());
}

TEST_F(FormUploadTest, ImmediateRefusalAnswers117) {
  // The same reply to a background send gives the notification that the attachment is too big, see
  // the third case of the next test. Here the caller gets error 117 instead.
  Server().SetReply(veldtest::kSupportCreatePath,
                    StandinReply::Text("{\"success\": false, \"code\": 1}"));
  EXPECT_EQ(Error(117), CallUpload(Params({{"subject", "s"}}))->answer);
}

TEST_F(FormUploadTest, BackgroundSendCarriesBundleAndFileThenCleansUpAndNotifies) {
  // Each case is one reply of the support server to a complete background send. The reply decides
  // both the notification text and whether the files are removed: the server's own message wins
  // over the generic success key, and a refusal with code 1 has a text of its own.
  struct Case {
    const char* name;
    StandinReply reply;
    bool sent;  // files removed
    const char* notification;
  } cases[] = {
      {"success with message", StandinReply::Text("{\"success\": true, \"message\": \"Got it\"}"),
       true, "Got it"},
      {"success", StandinReply::Text("{\"success\": true}"), true,
       "support_center:success_send_form"},
      {"too big", StandinReply::Text("{\"success\": false, \"code\": 1}"), false,
       "support_center:error_attach_too_big"},
      {"refused without code", StandinReply::Text("{\"success\": false}"), false,
       "support_center:error_system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    notifier_.ClearCalls();
    Server().SetReply(veldtest::kSupportCreatePath, c.reply);
    VELD::RequestContext context;
    // The upload is registered in this context, and the same context has to go into CallUpload.
    // The handler places only files that belong to its own request, so without it the file would
    // not be attached.
    std::string stored = StoreUpload("my report\n", context);
    // The file stays in the folder it was stored in and only its last component changes. A stored
    // path D/f with the client name C/docs/report.txt ends up as D/report.txt.
    std::string placed = stored.substr(0, stored.rfind('/')) + "/report.txt";
    Json::Value params = Params({{"tid", "k"},
                                 {"attach_log", "t"},
                                 {"attach_file", "C/docs/report.txt"},
                                 {"attach_file_tmp", stored},
                                 {"txo_user", "carol"},
                                 {"subject", "Logs"}});
    // The answer is the same in all four cases, refusals included, because it does not depend on
    // the outcome of the send.
    EXPECT_EQ(Answer(true, ""), CallUpload(params, context)->answer);

    RecordedRequest seen = OnlyRequest();
    EXPECT_TRUE(seen.multipart);
    EXPECT_NE("100-continue", seen.Header("Expect"));
    // The comparison fixes the order as well as the set: the two file parts come first, then the
    // fields sorted by name. tid was given but must be missing, while filename, timestamp, token
    // and attachment_oversized are added by the handler.
    EXPECT_EQ(
        (std::vector<std::string>{"file", "attachments[]", "attach_file", "attach_file_tmp",
                                  "attach_log", "attachment_oversized", "filename",
                                  "my_qv_username", "subject", "timestamp", "token", "txo_user"}),
        seen.PartNames());
    EXPECT_EQ(stored, seen.Field("attach_file_tmp")) << "the host's own value goes on";
    ASSERT_NE(nullptr, seen.Part("file"));
    EXPECT_EQ("debug.dat", seen.Part("file")->filename);
    // Zip archives begin with the letters PK, so this shows that a real archive was sent and not
    // just a file of the right name.
    EXPECT_EQ("PK", seen.Part("file")->content.substr(0, 2));
    EXPECT_EQ("report.txt", seen.Part("attachments[]")->filename);
    EXPECT_EQ("my report\n", seen.Part("attachments[]")->content);
    EXPECT_EQ("debug.dat", seen.Field("filename"));

    // The file checks below have to come after this wait. The task removes the files of a
    // successful send before it notifies, so from here on their presence or absence is settled.
    ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
    EXPECT_EQ((std::vector<std::string>{"carol", "support_center:title", c.notification}),
              LastNotification());
    std::string bundleDir = "/volume1/@tmp";
    std::string out;
    veldtest::RunProgram({"/usr/bin/find", bundleDir, "-name", "debug.dat"}, &out);
    // find prints nothing when no bundle is left, so empty output has to go together with a
    // successful send. After a refusal both the bundle and the placed file must still be there.
    EXPECT_EQ(c.sent, out.empty()) << out;
    EXPECT_EQ(c.sent, !veldtest::Exists(placed));
    // This holds for refusals too, because placing the upload is a rename: the stored name is gone
    // whatever the server says.
    EXPECT_FALSE(veldtest::Exists(stored));
    // A refused case leaves its bundle behind. Without this the find of the next case would report
    // it and a successful send would look as if it had not cleaned up.
    veldtest::RemoveAll(bundleDir);
  }
}

TEST_F(FormUploadTest, FailedBundleNotifiesAndSendsNothing) {
  // The new behaviour has no script, so nothing is written into the target folder and the bundle
  // cannot be made.
  collector_.Update(veldtest::StandinSpec{"", 3, 0, ""});
  VELD::RequestContext context;
  std::string stored = StoreUpload("keep me", context);
  Json::Value params = Params({{"attach_log", "t"},
                               {"attach_file", "r.txt"},
                               {"attach_file_tmp", stored},
                               {"txo_user", "dave"}});
  // The failing collector does not show in the answer, which is still that of a started background
  // send. The user learns of it only through the notification.
  EXPECT_EQ(Answer(true, ""), CallUpload(params, context)->answer);
  ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
  EXPECT_EQ(
      (std::vector<std::string>{"dave", "support_center:title", "support_center:error_system"}),
      LastNotification());
  EXPECT_TRUE(Server().Requests().empty());
  // The upload was placed under its client name before the bundle failed, and it has to survive
  // with its content.
  EXPECT_EQ("keep me", veldtest::ReadFile(stored.substr(0, stored.rfind('/')) + "/r.txt"));
}

// What a background send leaves: after success nothing (the mapping of a
// masked bundle, which holds the originals, included); after a failure the
// placed file, the bundle and its mapping, until the bundle expiry removes
// them with the task's record.
TEST_F(FormUploadTest, AFailedSendsFilesStayUntilTheExpiryASentOnesGo) {
  struct Case {
    const char* name;
    const char* reply;
    bool sent;
  } cases[] = {{"sent", "{\"success\": true}", true}, {"refused", "{\"success\": false}", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    notifier_.ClearCalls();
    Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text(c.reply));
    VELD::RequestContext context;
    std::string stored = StoreUpload("my report\n", context);
    std::string uploadDir = stored.substr(0, stored.rfind('/'));
    Json::Value params = Params({{"attach_log", "t"},
                                 {"attach_file", "report.txt"},
                                 {"attach_file_tmp", stored},
                                 {"txo_user", "carol"}});
    // Masking makes the bundle leave a second file beside it, the mapping back to the original
    // values, so the case also covers what becomes of that one.
    params["mask"] = true;
    EXPECT_EQ(Answer(true, ""), CallUpload(params, context)->answer);
    ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
    std::string bundleDir;
    veldtest::RunProgram({"/usr/bin/find", "/volume1/@tmp", "-name", "SupportFormUpload*"},
                         &bundleDir);
    // find ends each path with a newline, and exactly one folder is expected. With two matches the
    // inner newline would stay in the text and the path checks below would fail.
    if (!bundleDir.empty()) bundleDir.pop_back();  // the newline
    const std::vector<std::string> kept = {uploadDir + "/report.txt", bundleDir + "/debug.dat",
                                           bundleDir + "/debug.dat.mapping.json"};
    if (c.sent) {
      // The task removed them before it notified; its folders go as it ends.
      EXPECT_TRUE(WaitGone(uploadDir, 5000)) << uploadDir;
      EXPECT_EQ("", bundleDir) << "the sent bundle's folder, mapping included, is gone";
      continue;
    }
    for (const std::string& path : kept) EXPECT_TRUE(veldtest::Exists(path)) << path;
    // The send ran in the task VLIBCProcFork starts: it took over the
    // upload's folder, and its bundle's.
    std::vector<std::string> owners;
    for (const std::string& id : veldos::EntryNames(VELD::GetStateDir() + "/tasks")) {
      VELD::TaskRecord record;
      // The prefix procfork_ is nine characters long. The record must list exactly these two
      // folders, the upload's first and the bundle's second; another order or a further entry does
      // not count as a match.
      if (id.compare(0, 9, "procfork_") == 0 && VELD::ReadTask(id, &record) &&
          record.files == std::vector<std::string>{uploadDir, bundleDir}) {
        owners.push_back(id);
      }
    }
    // Exactly one task may own the folders. With none, the expiry below would have nothing that
    // leads it to them.
    EXPECT_EQ(1u, owners.size());
    // The expiry of ended tasks (veld-bundle-expire's last step) takes them.
    for (int i = 0; i < 100 && veldtest::Exists(uploadDir); ++i) {
      // The cutoff lies one second ahead so that a task that ended within the current second
      // counts as ended before it. The call is repeated, up to 100 times 20 ms or about two
      // seconds, because the task may still be finishing after its notification.
      VELD::APIPolling::RemoveEndedBefore(time(nullptr) + 1);
      usleep(20000);
    }
    EXPECT_FALSE(veldtest::Exists(uploadDir));
    EXPECT_FALSE(veldtest::Exists(bundleDir));
  }
}

// Through the OS layer's seam: renames into paths that hold `part` fail
// with `err` (the atomic writer's commit and the placing of an upload are
// renames); every other call goes on as usual.
class FailRenamesInto : public veldos::EnvWrapper {
 public:
  // The pointer is kept and the text is not copied, so it has to outlive the object. The test
  // passes string literals from its case table.
  FailRenamesInto(const char* part, int err) : part_(part), err_(err) {}
  int Rename(const char* from, const char* to) override {
    // Only the target path is looked at, and the text may stand anywhere in it: /tasks/ hits every
    // rename into the task folder, /report.txt only the placing of the upload. Like the real call,
    // a failure sets errno and returns -1.
    if (strstr(to, part_) != nullptr) {
      errno = err_;
      return -1;
    }
    return EnvWrapper::Rename(from, to);
  }

 private:
  const char* part_;
  int err_;
};

// Faults injected into the two writes of the handler's own process: the
// background task's record, and the placing of the upload.
TEST_F(FormUploadTest, FaultsInTheTaskRecordOrThePlacementEndAsDocumented) {
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": true}"));
  struct Case {
    const char* name;
    const char* renamedInto;
    int err;
    Json::Value answer;
    bool placed;  // the file is at its placed name afterwards
  } cases[] = {
      // No background process: 4702, the placed file stays, nothing sent.
      {"task record: no space", "/tasks/", ENOSPC, Error(4702), true},
      {"task record: I/O error", "/tasks/", EIO, Error(4702), true},
      // Logged; the send goes on with the target path, which names nothing.
      {"placement refused", "/report.txt", EACCES, Answer(true, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    notifier_.ClearCalls();
    Log().Clear();
    // Records of the case before would otherwise show up in the check that no half-made task is
    // left.
    veldtest::RemoveAll(VELD::GetStateDir() + "/tasks");
    VELD::RequestContext context;
    std::string stored = StoreUpload("my report\n", context);
    std::string placed = stored.substr(0, stored.rfind('/')) + "/report.txt";
    Json::Value params =
        Params({{"attach_file", "report.txt"}, {"attach_file_tmp", stored}, {"txo_user", "carol"}});
    // The result is declared outside the inner block because it is checked after the faults have
    // been lifted.
    std::unique_ptr<veldtest::HandlerResult> result;
    {
      // The faults apply to this one call only. The fault object is declared before the ScopedEnv
      // that points to it, so it is destroyed after it, and the test's own file access below runs
      // against the normal environment again.
      FailRenamesInto faults(c.renamedInto, c.err);
      veldos::ScopedEnv use(&faults);
      result = CallUpload(params, context);
    }
    EXPECT_EQ(c.answer, result->answer);
    EXPECT_EQ(c.placed, veldtest::Exists(placed));
    // Together with the line above this says that the upload is at exactly one of its two names:
    // the placed one if its rename worked, the stored one if it was refused.
    EXPECT_EQ(!c.placed, veldtest::Exists(stored)) << "the upload is in one place, whole";
    if (c.placed) {
      EXPECT_EQ("my report\n", veldtest::ReadFile(placed));
      EXPECT_EQ(veldos::EntryNames(VELD::GetStateDir() + "/tasks"), std::vector<std::string>())
          << "no half-made task";
      // Nothing can be waited for when nothing should happen. The pause gives a background process
      // that was started by mistake time to send or notify before the two checks.
      usleep(200000);
      EXPECT_TRUE(Server().Requests().empty());
      EXPECT_TRUE(notifier_.Calls().empty());
      continue;
    }
    // Permission denied is the system's text for the injected EACCES, so the line shows that the
    // cause is logged along with both paths.
    EXPECT_TRUE(Log().WaitUnit(
        "main", "rename(" + stored + ", " + placed + ") fail Permission denied", 5000))
        << Log().Dump();
    ASSERT_TRUE(WaitNotifications(1, 30000)) << Log().Dump();
    EXPECT_EQ("my report\n", veldtest::ReadFile(stored)) << "the stored upload is untouched";
  }
}

TEST_F(FormUploadTest, MaskedBundleGoesOutMaskedAndItsMappingNeverLeavesTheDevice) {
  // The same address stands in the file twice. Both places must become ip-0001, which shows that
  // one original keeps one replacement throughout.
  collector_.Update(veldtest::StandinSpec{
      "", 0, 0, "mkdir -p \"$1\" && echo 'client 10.0.0.7 and 10.0.0.7' > \"$1/messages\""});
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": true}"));
  Json::Value params = Params({{"attach_log", "t"}, {"txo_user", "carol"}});
  params["mask"] = true;
  EXPECT_EQ(Answer(true, ""), CallUpload(params)->answer);

  RecordedRequest seen = OnlyRequest();
  ASSERT_NE(nullptr, seen.Part("file"));
  // unzip reads archives from a file, so the part that was received is written to disk first.
  veldtest::WriteFile("/root/sent.zip", seen.Part("file")->content);
  std::string messages;
  veldtest::RunProgram({"/usr/bin/unzip", "-p", "/root/sent.zip", "txo/messages"}, &messages);
  EXPECT_EQ("client ip-0001 and ip-0001\n", messages);
  ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
  std::string mapping;
  veldtest::RunProgram({"/usr/bin/find", "/volume1/@tmp", "-name", "debug.dat.mapping.json"},
                       &mapping);
  EXPECT_EQ("", mapping) << "the originals do not outlive a successful send";

  // A mask that is not a boolean sends nothing rather than guess.
  Server().ClearRequests();
  notifier_.ClearCalls();
  // The other parameters stay as they were, so this is again a background send. The bad value
  // shows up in the notification and not in the answer.
  params["mask"] = "yes";
  EXPECT_EQ(Answer(true, ""), CallUpload(params)->answer);
  ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
  EXPECT_EQ(
      (std::vector<std::string>{"carol", "support_center:title", "support_center:error_system"}),
      LastNotification());
  EXPECT_TRUE(Server().Requests().empty());
}

// A masked upload leaves out what cannot be masked, as a masked collect
// does, unless include_unmasked is true; anything but a boolean sends
// nothing.
TEST_F(FormUploadTest, AMaskedUploadLeavesOutWhatCannotBeMaskedUnlessAsked) {
  // The second file starts with the ELF magic number and control bytes, which makes it binary, and
  // holds the address in clear text. It stands for content that masking cannot rewrite.
  collector_.Update(veldtest::StandinSpec{
      "", 0, 0,
      "mkdir -p \"$1\" && echo 'client 10.0.0.7' > \"$1/messages\" && "
      "printf '\\177ELF\\001\\002\\003\\004\\005\\006\\007\\016\\017 10.0.0.7' > \"$1/core.7\""});
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": true}"));
  struct Case {
    const char* name;
    Json::Value include;  // include_unmasked; null: absent
    bool sent;
    bool coreInside;
  } cases[] = {
      {"absent: left out", Json::Value(), true, false},
      {"false: left out", false, true, false},
      {"true: inside, unmasked", true, true, true},
      {"not a boolean: nothing sent", "yes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    notifier_.ClearCalls();
    Json::Value params = Params({{"attach_log", "t"}, {"txo_user", "carol"}});
    params["mask"] = true;
    // The key is left out altogether for a null, so that the first case tests an absent parameter
    // and not one that is present with the value null.
    if (!c.include.isNull()) params["include_unmasked"] = c.include;
    EXPECT_EQ(Answer(true, ""), CallUpload(params)->answer);
    ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
    if (!c.sent) {
      EXPECT_EQ((std::vector<std::string>{"carol", "support_center:title",
                                          "support_center:error_system"}),
                LastNotification());
      EXPECT_TRUE(Server().Requests().empty());
      continue;
    }
    RecordedRequest seen = OnlyRequest();
    ASSERT_NE(nullptr, seen.Part("file"));
    veldtest::WriteFile("/root/sent.zip", seen.Part("file")->content);
    std::string core;
    int rc = veldtest::RunProgram({"/usr/bin/unzip", "-p", "/root/sent.zip", "txo/core.7"}, &core);
    // Both conditions are needed to count the file as present: unzip must find the entry and its
    // content must hold the magic text. For a file that was left out unzip fails and the output
    // has no such text.
    EXPECT_EQ(c.coreInside, rc == 0 && core.find("ELF") != std::string::npos) << core;
    std::string manifest;
    veldtest::RunProgram({"/usr/bin/unzip", "-p", "/root/sent.zip", "manifest.json"}, &manifest);
    // The manifest counts what was left out: 1 when the binary file is missing from the bundle, 0
    // when it was included on request. The recipient can thus tell that something is absent.
    EXPECT_EQ(c.coreInside ? 0u : 1u, veldtest::ParseJson(manifest)["left_out"].asUInt())
        << manifest;
  }
}

// The check runs only when a password is given, and its result code is compared without regard to
// case. An answer that is JSON but not a pass gives 4703 with the server's whole reply as data;
// one that cannot be parsed gives 4702. In both cases no form is sent.
TEST_F(FormUploadTest, AccountCheck) {
  struct Case {
    const char* name;
    bool withPassword;
    StandinReply reply;
    Json::Value answer;  // null: the request was sent
  } cases[] = {
      {"no password, no check", false, StandinReply::Text("{\"result\": {\"code\": \"bad\"}}"),
       Json::Value()},
      {"GOOD passes", true, StandinReply::Text("{\"result\": {\"code\": \"GOOD\"}}"),
       Json::Value()},
      {"good passes", true, StandinReply::Text("{\"result\": {\"code\": \"good\"}}"),
       Json::Value()},
      {"other code", true, StandinReply::Text("{\"result\": {\"code\": \"EXPIRED\"}}"),
       veldtest::ParseJson("{\"success\": false, \"error\": {\"code\": 4703, \"data\": "
                           "{\"result\": {\"code\": \"EXPIRED\"}}}}")},
      {"result not an object", true, StandinReply::Text("{\"result\": \"good\"}"),
       veldtest::ParseJson("{\"success\": false, \"error\": {\"code\": 4703, \"data\": "
                           "{\"result\": \"good\"}}}")},
      {"not JSON", true, StandinReply::Text("<html>", 502), Error(4702)},
      {"truncated", true, StandinReply::Text("{\"result\": {\"co"), Error(4702)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    Server().SetReply(veldtest::kAccountAuthPath, c.reply);
    Json::Value params = Params({{"my_qv_username", "erin"}, {"lang", "enu"}});
    if (c.withPassword) params["my_qv_password"] = kPassword;
    auto result = CallUpload(params);
    // Up to two requests arrive here, so they are counted by path. A case with a password that
    // passes has one account call and one send; one that is refused has one account call and no
    // send.
    std::vector<RecordedRequest> requests = Server().Requests();
    size_t accountCalls = 0, sends = 0;
    for (const RecordedRequest& r : requests) {
      if (r.path == veldtest::kAccountAuthPath) {
        ++accountCalls;
        EXPECT_EQ("erin", r.Field("username"));
        EXPECT_EQ(kPassword, r.Field("password"));
        EXPECT_EQ("enu", r.Field("lang"));
      }
      if (r.path == veldtest::kSupportCreatePath) ++sends;
    }
    EXPECT_EQ(c.withPassword ? 1u : 0u, accountCalls);
    if (c.answer.isNull()) {
      EXPECT_EQ(Answer(false, ""), result->answer);
      EXPECT_EQ(1u, sends);
    } else {
      EXPECT_EQ(c.answer, result->answer);
      EXPECT_EQ(0u, sends);
    }
  }
}

TEST_F(FormUploadTest, UnreachableAccountServiceAnswers4701WithoutThePassword) {
  // With no server to reach, the account check fails at the connection, which has its own code,
  // 4701, apart from the 4702 for an unreadable answer.
  UseServerUrl(UnreachableUrl());
  Json::Value params = Params({{"my_qv_username", "erin"}, {"my_qv_password", kPassword}});
  EXPECT_EQ(Error(4701), CallUpload(params)->answer);
  // First make sure that the failure was logged; otherwise the search for the password below would
  // succeed on an empty log.
  EXPECT_TRUE(Logged("account check: POST ")) << Log().Dump();
  EXPECT_EQ(std::string::npos, Log().Dump().find("S3cret"));
}

TEST_F(FormUploadTest, PasswordNeverReachesLogsOrNotifications) {
  // The server quotes the password back in every text the module shows or
  // logs: a refusal, a non-JSON answer and a success message.
  const std::string echoed = std::string("you sent ") + kPassword;
  // Building the replies as JSON values has the quotes in the password written as backslash and
  // quote. A filter that looks only for the raw password would miss that form.
  Json::Value refusal(Json::objectValue), success(Json::objectValue);
  refusal["success"] = false;
  refusal["echo"] = echoed;
  success["success"] = true;
  success["message"] = echoed;
  struct Case {
    const char* name;
    StandinReply reply;
    bool background;
  } cases[] = {
      {"refusal quoting it JSON-escaped", StandinReply::Text(JsonText(refusal)), false},
      {"not JSON", StandinReply::Text("<p>" + echoed + "</p>"), false},
      {"message", StandinReply::Text(JsonText(success)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_.ClearCalls();
    Server().ClearRequests();
    Server().SetReply(veldtest::kSupportCreatePath, c.reply);
    Json::Value params =
        Params({{"my_qv_username", "erin"}, {"my_qv_password", kPassword}, {"txo_user", "erin"}});
    // A bundle request moves the send to the background, where the server's message becomes the
    // notification text.
    if (c.background) params["attach_log"] = "t";
    CallUpload(params);
    if (c.background) {
      ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
      // The password is replaced as a whole by eight asterisks and the rest of the server's
      // message stays readable.
      EXPECT_EQ("you sent ********", LastNotification().at(2));
    }
    // Two requests belong to each case, the account check and the form itself. Both carry the
    // password, so the log is searched only after both have been made.
    ASSERT_TRUE(Server().WaitRequests(2, 20000));
    EXPECT_EQ(std::string::npos, Log().Dump().find("S3cret")) << Log().Dump();
  }
}

TEST_F(FormUploadTest, OnlyThisRequestsStoredUploadIsEverRenamed) {
  veldtest::WriteFile("/tmp/elsewhere/secret", "not an upload");
  VELD::RequestContext otherRequest;
  // This file is a genuine upload, but it is registered with another request's context. The call
  // below runs without that context, so the path must be treated like any foreign file.
  std::string foreign = StoreUpload("another request's upload", otherRequest);
  for (const std::string& tmp :
       {std::string("/etc/passwd"), std::string("/tmp/elsewhere/secret"), foreign}) {
    SCOPED_TRACE(tmp);
    Server().ClearRequests();
    struct stat before;
    // The file has to exist beforehand, or the check that it was not moved would mean nothing.
    ASSERT_EQ(0, stat(tmp.c_str(), &before));
    Json::Value params =
        Params({{"attach_file", "report.txt"}, {"attach_file_tmp", tmp}, {"subject", "s"}});
    // A path that is not this request's upload is not an error. The form goes out as an immediate
    // send without a file part, and the path stays an ordinary field.
    EXPECT_EQ(Answer(false, ""), CallUpload(params)->answer);
    EXPECT_TRUE(veldtest::Exists(tmp));
    EXPECT_FALSE(veldtest::Exists(tmp.substr(0, tmp.rfind('/')) + "/report.txt"));
    EXPECT_FALSE(OnlyRequest(0).multipart);
  }
}

TEST_F(FormUploadTest, AttachmentNamesAreReducedToOneSafeComponent) {
  // A name falls into one of three groups: it yields a usable last component and the file is sent,
  // it is empty and the form goes out without the file, or it has no usable component and the
  // request is refused. The value is a JSON value because one case passes a number. The NUL case
  // gives the length 3 explicitly, as the text would otherwise end after its first letter.
  struct Case {
    const char* name;
    Json::Value attachFile;
    const char* placedAs;  // null: no file attached
    bool refused;          // answered 120 naming the file, nothing sent
  } cases[] = {
      {"plain", "report.txt", "report.txt", false},
      {"directories dropped", "a/b/report.txt", "report.txt", false},
      {"climbing dropped", "../../etc/cron.d/evil", "evil", false},
      {"a number is its text", 5, "5", false},
      {"empty", "", nullptr, false},
      {"trailing slash", "dir/", nullptr, true},
      {"dot", ".", nullptr, true},
      {"dot dot", "a/..", nullptr, true},
      {"too long", std::string(300, 'n'), nullptr, true},
      {"NUL byte", Json::Value(std::string("a\0b", 3)), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server().ClearRequests();
    VELD::RequestContext context;
    std::string stored = StoreUpload("bytes", context);
    std::string dir = stored.substr(0, stored.rfind('/'));
    // There is no attach_log here, so only a file that is really attached can turn the request
    // into a background send. That makes the attach member of the answer tell the groups apart.
    Json::Value params = Params({{"attach_file_tmp", stored}, {"txo_user", "u"}});
    params["attach_file"] = c.attachFile;
    Json::Value answer = CallUpload(params, context)->answer;
    if (c.placedAs) {
      EXPECT_EQ(Answer(true, ""), answer);
      RecordedRequest seen = OnlyRequest();
      ASSERT_NE(nullptr, seen.Part("attachments[]"));
      EXPECT_EQ(c.placedAs, seen.Part("attachments[]")->filename);
      EXPECT_FALSE(veldtest::Exists(stored));
      // Both waits come before the calls are cleared. Otherwise a late notification of this case
      // could be counted for the next one.
      EXPECT_TRUE(WaitGone(dir + "/" + c.placedAs, 20000));
      EXPECT_TRUE(WaitNotifications(1, 20000));
      notifier_.ClearCalls();
    } else if (c.refused) {
      Json::Value refusal = Error(120);
      // The refusal hands back the name exactly as the client gave it, not its reduced form.
      refusal["error"]["data"]["attach_file"] = c.attachFile;
      EXPECT_EQ(refusal, answer);
      EXPECT_TRUE(Server().Requests().empty()) << "nothing sent without the file";
      EXPECT_EQ("bytes", veldtest::ReadFile(stored));
    } else {
      EXPECT_EQ(Answer(false, ""), answer);
      EXPECT_FALSE(OnlyRequest(0).multipart);
      EXPECT_EQ("bytes", veldtest::ReadFile(stored));
    }
  }
}

TEST_F(FormUploadTest, FieldsGoOnAsTheClientWroteThem) {
  // What the host hands over for a raw client's fields: each value parsed,
  // its exact text beside it.
  const std::string longPassword = "123456789012345678901234567890";
  Json::Value params = Params({{"subject", "x"}, {"my_qv_username", "erin"}});
  params["version_seen"] = 1.5;
  params["count"] = 100;
  // As a number the password has already lost digits: 30 digits do not fit a double, which keeps
  // about 17. Only the text beside it still has them all, so the handler must take its fields from
  // there.
  params["my_qv_password"] = 1.2345678901234568e+29;
  Json::Value texts(Json::objectValue);
  texts["version_seen"] = "1.50";
  texts["count"] = "1e2";
  texts["my_qv_password"] = longPassword;
  Server().SetReply(veldtest::kAccountAuthPath,
                    StandinReply::Text("{\"result\": {\"code\": \"good\"}}"));
  // The request is built by hand because the texts have to be passed along with the parsed values.
  VELD::APIRequest request(params, VELD::RequestContext(), texts);
  VELD::APIResponse response;
  SupportFormUpload(&request, &response);
  EXPECT_EQ(Answer(false, ""), response.ToJson());
  std::vector<RecordedRequest> requests = Server().Requests();
  // The order is fixed: the account check is the first request and the form the second, since the
  // form may go out only after the check has passed.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(longPassword, requests[0].Field("password")) << "every digit reaches the check";
  EXPECT_EQ("1.50", requests[1].Field("version_seen"));
  EXPECT_EQ("1e2", requests[1].Field("count"));
  EXPECT_EQ(longPassword, requests[1].Field("my_qv_password"));
}

TEST_F(FormUploadTest, NullFieldsGoOutEmpty) {
  // A null has no text: it goes on as "", and a null user name signs the
  // request as no user name does. Other values keep the client's text.
  Json::Value params = Params({{"subject", "x"}});
  params["my_qv_username"] = Json::Value();
  params["detail"] = Json::Value();
  params["count"] = 100;
  Json::Value texts(Json::objectValue);
  // The client's text for a null is the word null. Taking the text blindly would send that word as
  // a value, and would sign the request for a user of that name.
  texts["my_qv_username"] = "null";
  texts["detail"] = "null";
  texts["count"] = "1e2";
  VELD::APIRequest request(params, VELD::RequestContext(), texts);
  VELD::APIResponse response;
  SupportFormUpload(&request, &response);
  EXPECT_EQ(Answer(false, ""), response.ToJson());
  RecordedRequest seen = OnlyRequest(0);
  for (const char* name : {"my_qv_username", "detail"}) {
    EXPECT_TRUE(seen.HasField(name)) << name;
    EXPECT_EQ("", seen.Field(name)) << name;
  }
  EXPECT_EQ("1e2", seen.Field("count"));
  EXPECT_EQ(ExpectedToken("", seen.Field("timestamp")), seen.Field("token"));
}

TEST_F(FormUploadTest, ParametersOfOtherTypesAreNoCrash) {
  // None of these values has the type the handler expects. With no usable bundle flag, file name
  // or path, the request has to end as a plain immediate send.
  Json::Value params(Json::objectValue);
  params["attach_log"] = true;  // not the text "t": no bundle
  params["attach_file"] = Json::Value(Json::arrayValue);
  params["attach_file_tmp"] = 7;
  params["my_qv_username"] = 12;
  params["subject"] = Json::Value(Json::objectValue);
  params["subject"]["nested"] = "x";
  EXPECT_EQ(Answer(false, ""), CallUpload(params)->answer);
  RecordedRequest seen = OnlyRequest(0);
  EXPECT_EQ("true", seen.Field("attach_log"));
  // A numeric user name is signed by its text, so 12 gives the same token as the string "12".
  EXPECT_EQ(ExpectedToken("12", seen.Field("timestamp")), seen.Field("token"));

  // A background request without txo_user still notifies (an empty user).
  Json::Value background = Params({{"attach_log", "t"}});
  EXPECT_EQ(Answer(true, ""), CallUpload(background)->answer);
  ASSERT_TRUE(WaitNotifications(1, 20000));
  EXPECT_EQ("", LastNotification().at(0));
}

TEST_F(FormUploadTest, AccountCodeIsComparedAsAWholeText) {
  // "good" followed by a NUL byte and more is another code, not "good".
  const std::string reply = "{\"result\": {\"code\": \"good\\u0000x\"}}";
  Server().SetReply(veldtest::kAccountAuthPath, StandinReply::Text(reply));
  Json::Value params = Params({{"my_qv_username", "erin"}, {"my_qv_password", kPassword}});
  Json::Value expected = Error(4703);
  expected["error"]["data"] = veldtest::ParseJson(reply);
  EXPECT_EQ(expected, CallUpload(params)->answer);
  for (const RecordedRequest& r : Server().Requests())
    EXPECT_NE(veldtest::kSupportCreatePath, r.path);
}

// Through the real host, as the page sends it: the client's file part
// "attach_file" is stored by the host and placed by the handler under the
// client's name.
class FormUploadThroughHostTest : public FormUploadTest {
 protected:
  // Posts an upload of `content` named `name`; the answer's data.
  Json::Value PostFile(const std::string& name, const std::string& content) {
    // The content goes through a file because the last part is sent from disk. Its path here is
    // the client's own and has nothing to do with name, which is the file name announced in the
    // request.
    veldtest::WriteFile("/tmp/client-file", content);
    std::vector<hosttest::Part> parts = {{"api", "VELD.Core.SupportForm.Form"},
                                         {"version", "1"},
                                         {"method", "upload"},
                                         {"subject", "Disk"},
                                         {"txo_user", "carol"},
                                         {"attach_file", "", "/tmp/client-file", name}};
    return host_.PostMultipart(parts, {host_.Bearer()}).Json();
  }
  std::string UploadArea() const { return std::string(hosttest::kStateDir) + "/uploads"; }

  hosttest::Host host_;
};

// No client file name collides with the host's own names for what it
// stores: each is attached and sent with its bytes, and nothing is left.
TEST_F(FormUploadThroughHostTest, AnyClientFileNameIsAttachedAndSent) {
  host_.Start(1);
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": true}"));
  for (const char* name : {"upload0", "upload1", "report.txt"}) {
    SCOPED_TRACE(name);
    Server().ClearRequests();
    notifier_.ClearCalls();
    const std::string content = std::string("the bytes of ") + name + "\n";
    EXPECT_EQ(Answer(true, ""), PostFile(name, content));
    RecordedRequest seen = OnlyRequest();
    ASSERT_NE(nullptr, seen.Part("attachments[]")) << Log().Dump();
    EXPECT_EQ(name, seen.Part("attachments[]")->filename);
    EXPECT_EQ(content, seen.Part("attachments[]")->content);
    ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
    EXPECT_EQ((std::vector<std::string>{"carol", "support_center:title",
                                        "support_center:success_send_form"}),
              LastNotification());
    bool empty = false;
    // The folder goes only as the task ends, which can be after the notification, so the check
    // polls for up to 250 times 20 ms, about five seconds.
    for (int i = 0; i < 250 && !empty; ++i, usleep(20000)) {
      empty = veldos::EntryNames(UploadArea()).empty();
    }
    EXPECT_TRUE(empty) << "the sent file and its folder are gone";
  }
}

// A file the request carries but does not attach (its name sent empty)
// goes with the request, as in an immediate send: the background send takes
// over only what it uses.
TEST_F(FormUploadThroughHostTest, AnUnattachedUploadDoesNotOutliveTheRequest) {
  host_.Start(1);
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": true}"));
  veldtest::WriteFile("/tmp/client-file", "not meant to be sent\n");
  // Two parts share the name attach_file: the first is an empty text, the second a real file. The
  // empty name means that nothing is attached, while attach_log still makes this a background
  // send.
  std::vector<hosttest::Part> parts = {{"api", "VELD.Core.SupportForm.Form"},
                                       {"version", "1"},
                                       {"method", "upload"},
                                       {"attach_log", "t"},
                                       {"txo_user", "carol"},
                                       {"attach_file", ""},
                                       {"attach_file", "", "/tmp/client-file", "x.txt"}};
  EXPECT_EQ(Answer(true, ""), host_.PostMultipart(parts, {host_.Bearer()}).Json());
  RecordedRequest seen = OnlyRequest();
  EXPECT_EQ(nullptr, seen.Part("attachments[]"));
  ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
  // No polling is needed here. The folder was not handed to the task, so it goes with the request
  // and does not depend on when the task ends.
  EXPECT_EQ(std::vector<std::string>(), veldos::EntryNames(UploadArea()));
}

// A failed send's placed file outlives the host's sweep of old upload
// folders (at start and every minute); only the bundle expiry removes it.
TEST_F(FormUploadThroughHostTest, AFailedSendsFileOutlivesTheHostsSweep) {
  host_.Start(1);
  Server().SetReply(veldtest::kSupportCreatePath, StandinReply::Text("{\"success\": false}"));
  EXPECT_EQ(Answer(true, ""), PostFile("report.txt", "kept for a retry\n"));
  ASSERT_TRUE(WaitNotifications(1, 20000)) << Log().Dump();
  std::vector<std::string> folders = veldos::EntryNames(UploadArea());
  // The host chooses the folder's name, so the test reads it from the upload area. That works only
  // if exactly one folder is left.
  ASSERT_EQ(1u, folders.size());
  const std::string folder = UploadArea() + "/" + folders[0];
  EXPECT_EQ("kept for a retry\n", veldtest::ReadFile(folder + "/report.txt"));

  host_.Stop();
  // Both times of the folder, last access and last change, are set back two hours, so that it
  // looks old to the sweep. The host is stopped meanwhile so that the start below is what sweeps
  // it.
  struct timespec old[2] = {{time(nullptr) - 2 * 3600, 0}, {time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), old, 0));
  host_.Start(1, {}, true);  // sweeps as it starts
  EXPECT_EQ("kept for a retry\n", veldtest::ReadFile(folder + "/report.txt"));

  // The expiry runs in the test's own process, so that process must first be pointed at the host's
  // state folder, where the record of the task lies.
  VELD::SetStateDir(hosttest::kStateDir);
  for (int i = 0; i < 100 && veldtest::Exists(folder); ++i, usleep(20000)) {
    VELD::APIPolling::RemoveEndedBefore(time(nullptr) + 1);
  }
  EXPECT_FALSE(veldtest::Exists(folder)) << "the expiry removes what the task took over";
}

}  // namespace
}  // namespace formtest
