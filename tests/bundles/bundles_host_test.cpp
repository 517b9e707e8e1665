// The bundle module loaded by the real veld-webapid and called over HTTP:
// logins and access keys, the expiry task its load registers, and a
// download that an expiry run does not cut short.
#include <sys/time.h>
#include <unistd.h>
#include <veld/scheduler.h>

#include <thread>

#include "expiry_task.h"
#include "expiry_tasks.h"
#include "host_fixture.h"
#include "log/archives/log_names.h"

namespace {

const char kBundleApi[] = "VELD.Core.SupportForm.Bundle";
const char kArchive[] = "/tmp/@tmp/SupportFormAttach5.zip";

class BundlesHostTest : public veldtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    veldtest::StandinSpec slow;
    slow.sleepSeconds = 30;
    InstallStandin(supportform::logs::kSystemLogCollector, slow);
    veldtest::WriteFile(kArchive, "archive");
    veldtest::WriteFile(std::string(kArchive) + ".sha256", std::string(64, 'a') + "  x\n");
    host_.Start(2);
  }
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
  for (int i = 0; i < 300; ++i) {
    list = host_.Call(kBundleApi, 1, "list");
    if (list["data"]["running"].size() == 1) break;
    usleep(10000);
  }
  ASSERT_TRUE(list["success"].asBool()) << list;
  EXPECT_EQ(taskId, list["data"]["running"][0]["task_id"].asString()) << list;
  EXPECT_EQ(kArchive, list["data"]["bundles"][0]["path"].asString()) << list;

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
  EXPECT_TRUE(veldtest::Exists(kArchive));
  EXPECT_EQ(1u, host_.Call(kBundleApi, 1, "list")["data"]["running"].size()) << "still running";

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
  EXPECT_EQ((std::vector<std::string>{command}), bundlestest::ExpiryTaskCommands());
  EXPECT_EQ(0, host_.Stop());
  host_.Start(2);
  EXPECT_EQ((std::vector<std::string>{command}), bundlestest::ExpiryTaskCommands())
      << "kept, not doubled";
}

TEST_F(BundlesHostTest, ExpiryDoesNotCutADownloadShort) {
  const unsigned long long size = 32ULL << 20;
  veldtest::WriteFile(kArchive, std::string(size, 'b'));
  struct timeval old[2] = {{time(nullptr) - 100 * 3600, 0}, {time(nullptr) - 100 * 3600, 0}};
  ASSERT_EQ(0, utimes(kArchive, old));
  std::string received;
  std::thread download([&] {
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
  EXPECT_FALSE(veldtest::Exists(kArchive)) << "expired while it was read";
  download.join();
  EXPECT_EQ(std::to_string(size), received) << "the whole archive arrived";
}

}  // namespace
