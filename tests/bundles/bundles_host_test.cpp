// The bundle module loaded by the real veld-webapid and called over HTTP:
// logins and access keys, the expiry task its load registers, and a
// download that an expiry run does not cut short.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <veld/scheduler.h>

#include <functional>
#include <thread>

#include "expiry_task.h"
#include "expiry_tasks.h"
#include "host_fixture.h"

namespace {

const char kBundleApi[] = "VELD.Core.SupportForm.Bundle";
const char kArchive[] = "/tmp/@tmp/SupportFormAttach5.zip";

// Runs the tests against a host process of their own. The slow collector keeps a started
// collection running long enough to be listed and cancelled.
class BundlesHostTest : public hosttest::DeviceWithArchiveTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    PlantSlowCollectorAndArchive(kArchive);
    // The host starts last, so the collector and the archive are in place before the module can
    // answer a call.
    host_.Start(2);
  }
  // Returns an access key for one method of one API. The method travels as a JSON array in text
  // form, so list is sent as ["list"]. A refused grant marks the test failed but does not stop it.
  std::string Grant(const std::string& api, const std::string& method) {
    Json::Value reply = host_.Call("VELD.API.Auth.Key", 7, "grant",
                                   {{"allow_api", api}, {"allow_methods", "[\"" + method + "\"]"}});
    EXPECT_TRUE(reply["success"].asBool()) << reply;
    return reply["data"]["tid"].asString();
  }
  // An entry.cgi call of the bundle API with `extra` parameters and no
  // login of its own.
  Json::Value CallWithout(const std::string& method, std::map<std::string, std::string> extra) {
    extra["api"] = kBundleApi;
    extra["version"] = "1";
    extra["method"] = method;
    // An access key is read from the query, with the api and method it is for.
    return host_.PostForm("", {}, hosttest::kEntry + std::string("?") + hosttest::Form(extra))
        .Json();
  }
  hosttest::Host host_;
};

TEST_F(BundlesHostTest, CallsNeedALoginOrAKeyForExactlyThatMethod) {
  Json::Value started = host_.Call("VELD.Core.SupportForm.Log", 1, "collect");
  std::string taskId = started["data"]["task_id"].asString();
  ASSERT_FALSE(taskId.empty()) << started;
  Json::Value list;
  // The collection may take a moment to appear as running, so the list is asked up to 300 times
  // with 10 ms pauses, about 3 seconds plus the calls. The checks below use the last reply,
  // whether or not the wait succeeded.
  for (int i = 0; i < 300; ++i) {
    list = host_.Call(kBundleApi, 1, "list");
    if (list["data"]["running"].size() == 1) break;
    usleep(10000);
  }
  ASSERT_TRUE(list["success"].asBool()) << list;
  EXPECT_EQ(taskId, list["data"]["running"][0]["task_id"].asString()) << list;
  EXPECT_EQ(kArchive, list["data"]["bundles"][0]["path"].asString()) << list;

  // Two valid keys that are each wrong in one respect for the calls below: one belongs to another
  // API, the other to this API but to a different method.
  std::string statusTid = Grant("VELD.Core.SupportForm.Log", "status");
  std::string listTid = Grant(kBundleApi, "list");
  struct Case {
    const char* name;
    const char* method;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"list without login", "list", {}},
      {"delete without login", "delete", {{"path", kArchive}}},
      {"cancel without login", "cancel", {{"task_id", taskId}}},
      {"delete with an unknown tid", "delete", {{"path", kArchive}, {"tid", "nosuchkey"}}},
      {"delete with a tid of another API", "delete", {{"path", kArchive}, {"tid", statusTid}}},
      {"cancel with a tid of another method", "cancel", {{"task_id", taskId}, {"tid", listTid}}},
  };
  for (const Case& c : cases) {
    Json::Value answer = CallWithout(c.method, c.params);
    EXPECT_EQ(VELD::WEBAPI_ERR_NO_LOGIN, answer["error"]["code"].asInt()) << c.name << answer;
  }
  // A refusal must also have no effect: after all the delete and cancel attempts the archive is
  // still there and the collection still runs. This has to come before the permitted cancel and
  // delete below.
  EXPECT_TRUE(veldtest::Exists(kArchive));
  EXPECT_EQ(1u, host_.Call(kBundleApi, 1, "list")["data"]["running"].size()) << "still running";

  // Shows that the key itself works, so its refusal for cancel above came from the method and not
  // from a bad key.
  EXPECT_TRUE(CallWithout("list", {{"tid", listTid}})["success"].asBool()) << "its own key";
  Json::Value cancelled = host_.Call(kBundleApi, 1, "cancel", {{"task_id", taskId}});
  EXPECT_TRUE(cancelled["success"].asBool()) << cancelled;
  Json::Value deleted = host_.Call(kBundleApi, 1, "delete", {{"path", kArchive}});
  EXPECT_TRUE(deleted["success"].asBool()) << deleted;
  EXPECT_FALSE(veldtest::Exists(kArchive) || veldtest::Exists(std::string(kArchive) + ".sha256"));
}

TEST_F(BundlesHostTest, LoadingTheModuleSchedulesTheExpiryOnce) {
  const std::string command =
      veldtest::BuildDir() + "/bin/veld-bundle-expire --state " + std::string(hosttest::kStateDir);
  // Comparing the whole vector checks the number of tasks as well as the command text.
  EXPECT_EQ((std::vector<std::string>{command}), bundlestest::ExpiryTaskCommands());
  // The second start loads the module again while the task from the first load is still
  // registered.
  EXPECT_EQ(0, host_.Stop());
  host_.Start(2);
  EXPECT_EQ((std::vector<std::string>{command}), bundlestest::ExpiryTaskCommands())
      << "kept, not doubled";
}

TEST_F(BundlesHostTest, ExpiryDoesNotCutADownloadShort) {
  // 32 MiB at curl's limit of 8 MiB a second takes about 4 seconds. The expiry run starts after
  // one second, with roughly three quarters still to be sent.
  const unsigned long long size = 32ULL << 20;
  veldtest::WriteFile(kArchive, std::string(size, 'b'));
  // The times are set back 100 hours after the write, since writing would make the file new again.
  struct timeval old[2] = {{time(nullptr) - 100 * 3600, 0}, {time(nullptr) - 100 * 3600, 0}};
  ASSERT_EQ(0, utimes(kArchive, old));
  std::string received;
  std::thread download([&] {
    // The body goes to /dev/null, so the program's output is just the number of bytes received,
    // which is compared with the size at the end.
    veldtest::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                          "--limit-rate", "8M", "-H", host_.Bearer(),
                          host_.Base() +
                              "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log&"
                              "version=1&method=download&path=" +
                              kArchive},
                         &received);
  });
  usleep(1000000);
  EXPECT_EQ(0, veldtest::RunProgram({veldtest::BuildDir() + "/bin/veld-bundle-expire", "--state",
                                     hosttest::kStateDir}));
  // Checked before the join, while the download should still be going on. An unlinked file stays
  // readable through a descriptor that is already open, which lets the transfer finish.
  EXPECT_FALSE(veldtest::Exists(kArchive)) << "expired while it was read";
  // The thread writes the received text, so it must have ended before that text is read.
  download.join();
  EXPECT_EQ(std::to_string(size), received) << "the whole archive arrived";
}

// Only the device's own bundles are listed and served: a bundle that
// another local user could have planted or changed is refused, and logged.
TEST_F(BundlesHostTest, APlantedBundleIsNeitherListedNorServed) {
  const std::string base = "/tmp/@tmp";
  const std::string planted = base + "/SupportFormAttach4242.zip";
  const std::vector<std::string> asNobody = {
      "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c"};
  // Tries the change of user once with a harmless command, to learn whether the last case can be
  // run here.
  const bool nobodyExists =
      veldtest::RunProgram({asNobody[0], asNobody[1], asNobody[2], asNobody[3], "true"}) == 0;
  // Plants the bundle: base, archive and side files as root, then `spoil`.
  auto plant = [&](const std::function<void()>& spoil) {
    // Everything is rebuilt for each case, so one case's damage does not reach the next. The
    // spoiling step comes last and is the sole difference from the served case.
    veldtest::RemoveAll(base);
    veldtest::MakeDirs(base, 0700);
    veldtest::WriteFile(planted, "PK planted");
    veldtest::WriteFile(planted + ".sha256", std::string(64, 'a') + "  x\n");
    veldtest::WriteFile(planted + ".manifest.json", R"({"masked": true, "files": []})");
    spoil();
  };
  // The modes separate group from others: 0646 lets others write but not the group, 0664 the group
  // but not others.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool served;
  } cases[] = {
      {"the device's own", [] {}, true},
      {"base writable by others", [&] { chmod(base.c_str(), 0777); }, false},
      {"base writable by the group", [&] { chmod(base.c_str(), 0770); }, false},
      {"archive writable by others", [&] { chmod(planted.c_str(), 0646); }, false},
      {"manifest writable by the group", [&] { chmod((planted + ".manifest.json").c_str(), 0664); },
       false},
      {"checksum a link",
       [&] {
         unlink((planted + ".sha256").c_str());
         symlink("/etc/hostname", (planted + ".sha256").c_str());
       },
       false},
      {"everything by user nobody",
       [&] {
         veldtest::RemoveAll(base);
         std::vector<std::string> argv = asNobody;
         // The umask gives directories 0755 and files 0644, so no write bit for group or others is
         // set and the ownership alone must cause the refusal. The printf format yields 64 zeros,
         // the length of a SHA-256 in hex.
         argv.push_back("umask 022; mkdir /tmp/@tmp && printf 'PK planted' >" + planted +
                        " && printf '%064d  x\\n' 0 >" + planted +
                        ".sha256 && echo '{\"masked\": true}' >" + planted + ".manifest.json");
         ASSERT_EQ(0, veldtest::RunProgram(argv));
       },
       false},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "everything by user nobody" && !nobodyExists) {
      continue;  // a user namespace maps root alone
    }
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the refusals counted below belong to this one.
    veldtest::Syslog().Clear();
    plant(c.spoil);
    Json::Value list = host_.Call(kBundleApi, 1, "list");
    ASSERT_TRUE(list["success"].asBool()) << list;
    bool listed = false;
    for (const Json::Value& bundle : list["data"]["bundles"]) {
      listed = listed || bundle["path"].asString() == planted;
    }
    EXPECT_EQ(c.served, listed) << list;
    hosttest::HttpReply download = host_.Get(
        "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log&version=1&method=download&path=" + planted,
        {host_.Bearer()});
    // Compares both ways: the served case must return the exact content, and the others must not.
    EXPECT_EQ(c.served, download.body == "PK planted") << download.body;
    if (!c.served) {
      EXPECT_EQ(4700, download.Json()["error"]["code"].asInt()) << download.body;
      // Both the list and the download say why, naming the archive.
      size_t refusals = 0;
      // Log lines can arrive after the replies, so the log is polled up to 100 times, 20 ms apart,
      // for about 2 seconds. The count restarts on each pass because the whole log is read again.
      for (int i = 0; i < 100 && refusals < 2; ++i, usleep(20000)) {
        refusals = 0;
        for (const std::string& text : veldtest::Syslog().Texts()) {
          if (text.find(planted + ": not the device's own (") != std::string::npos ||
              text.find(planted + " left out: not the device's own (") != std::string::npos) {
            ++refusals;
          }
        }
      }
      // Exactly one refusal for the list and one for the download. The count is taken before the
      // manifest and delete calls, so nothing they log can enter it.
      EXPECT_EQ(2u, refusals) << veldtest::Syslog().Dump();
      // Nor is its manifest shown or the archive removed: it is none of the
      // device's.
      for (const char* method : {"manifest", "delete"}) {
        Json::Value answer = host_.Call(kBundleApi, 1, method, {{"path", planted}});
        EXPECT_EQ(4710, answer["error"]["code"].asInt()) << method << ": " << answer;
      }
      EXPECT_TRUE(veldtest::Exists(planted));
    }
  }
}

}  // namespace
