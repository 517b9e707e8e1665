// Device facts, volumes and the settings reader.
#include <string.h>
#include <veld/sys.h>

#include <string>

#include "harness.h"

namespace {

using veldtest::DeviceTest;

// Plants device facts, settings and mounted volumes with the harness helpers, then calls the
// library's getters and compares return values, buffers and error codes. Most tests walk a table:
// a row sets one fact, calls the getter and compares, and the absent fact is tried after the
// table. Facts are overwritten in place during a test, so a check depends on the latest
// SetDeviceFact or RemoveDeviceFact before it.
class DeviceFactsTest : public DeviceTest {};

TEST_F(DeviceFactsTest, SerialNumbers) {
  struct Getter {
    const char* key;
    int (*get)(char*, int);
  } getters[] = {
      {"serial_number", VLIBGetSerialNumber},
      {"custom_serial_number", VLIBGetCustomSerialNumber},
      {"original_serial_number", VLIBGetOriginalSerialNumber},
      {"original_custom_serial_number", VLIBGetOriginalCustomSerialNumber},
  };
  for (const Getter& g : getters) {
    char buf[36];
    SetDeviceFact(g.key, "2150ABC123456");
    // Filling with 'X' leaves no null in the buffer, so EXPECT_STREQ passes only if the getter
    // wrote the text and its closing null itself.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(0, g.get(buf, 31)) << g.key;
    EXPECT_STREQ("2150ABC123456", buf) << g.key;
    memset(buf, 'X', sizeof(buf));
    // A size of 5 leaves room for four characters and the null, so "2150ABC123456" comes back as
    // "2150". A cut text still returns 0.
    EXPECT_EQ(0, g.get(buf, 5)) << g.key << " cut";
    EXPECT_STREQ("2150", buf) << g.key << " cut";

    // An empty fact is a success with empty text. The removed fact below is the failure, with
    // VLIBC_ERR_NOT_FOUND.
    SetDeviceFact(g.key, "");
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(0, g.get(buf, 36)) << g.key << " empty";
    EXPECT_STREQ("", buf) << g.key << " empty";

    RemoveDeviceFact(g.key);
    EXPECT_LT(g.get(buf, 36), 0) << g.key << " absent";
    EXPECT_EQ(VLIBC_ERR_NOT_FOUND, VLIBCErrGet()) << g.key << " absent";
  }
}

TEST_F(DeviceFactsTest, EditionsAndHighAvailability) {
  // The "VM" row expects 0 from both calls, so the edition word is matched with its case. An
  // absent edition counts as neither kind.
  struct Case {
    const char* edition;  // null: absent
    int vm;
    int container;
  } cases[] = {
      {"physical", 0, 0}, {"vm", 1, 0}, {"container", 0, 1}, {"VM", 0, 0}, {nullptr, 0, 0}};
  for (const Case& c : cases) {
    const char* name = c.edition != nullptr ? c.edition : "(absent)";
    if (c.edition != nullptr) {
      SetDeviceFact("edition", c.edition);
    } else {
      RemoveDeviceFact("edition");
    }
    // This result is folded to 0 or 1 because only zero against non-zero counts, while
    // VELDIsDockerTXO must return exactly 0 or 1.
    EXPECT_EQ(c.vm, VLIBCIsVTXO() != 0 ? 1 : 0) << name;
    EXPECT_EQ(c.container, VELDIsDockerTXO()) << name;
  }
  SetDeviceFact("ha_running", "yes");
  EXPECT_NE(0, VELDHAIsRunning());
  SetDeviceFact("ha_running", "no");
  EXPECT_EQ(0, VELDHAIsRunning());
  RemoveDeviceFact("ha_running");
  EXPECT_EQ(0, VELDHAIsRunning());
}

TEST_F(DeviceFactsTest, FanCount) {
  // Empty text, words and negative numbers come back as 0, just like an absent fact, so a caller
  // cannot tell "no fans" from "not known".
  struct Case {
    const char* value;
    int fans;
  } cases[] = {{"2", 2}, {"0", 0}, {"", 0}, {"two", 0}, {"-1", 0}};
  for (const Case& c : cases) {
    SetDeviceFact("fan_num", c.value);
    EXPECT_EQ(c.fans, VELDFanNumGet()) << "'" << c.value << "'";
  }
  RemoveDeviceFact("fan_num");
  EXPECT_EQ(0, VELDFanNumGet());
}

TEST_F(DeviceFactsTest, HostVersion) {
  // The accepted form is major.minor-build with an optional -update, which reads as 0 when left
  // out: "3.1-1204" gives {3, 1, 1204, 0}. A dangling dash, a letter inside a number, a fifth part
  // or a leading space fails the whole text.
  struct Case {
    const char* text;
    int result;
    VELD_HOST_VERSION version;
  } cases[] = {
      {"3.1-1204-2", 0, {3, 1, 1204, 2}},
      {"3.1-1204", 0, {3, 1, 1204, 0}},
      {"10.0-99999-17", 0, {10, 0, 99999, 17}},
      {"3.1", -1, {}},
      {"3-1204", -1, {}},
      {"3.1-", -1, {}},
      {"3.1-1204-", -1, {}},
      {"a.b-c", -1, {}},
      {"3.1-12x4", -1, {}},
      {"3.1-1204-2-1", -1, {}},
      {"", -1, {}},
      {" 3.1-1204", -1, {}},
  };
  for (const Case& c : cases) {
    SetDeviceFact("host_version", c.text);
    // No row holds -7, so finding it after a failure shows that the getter left the field alone.
    VELD_HOST_VERSION v = {-7, -7, -7, -7};
    EXPECT_EQ(c.result, VELDDTXOGetHostVersion(&v) < 0 ? -1 : 0) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.version.major, v.major) << c.text;
      EXPECT_EQ(c.version.minor, v.minor) << c.text;
      EXPECT_EQ(c.version.build, v.build) << c.text;
      EXPECT_EQ(c.version.update, v.update) << c.text;
    } else {
      EXPECT_EQ(-7, v.major) << c.text << ": record touched on failure";
    }
  }
  RemoveDeviceFact("host_version");
  VELD_HOST_VERSION v;
  EXPECT_LT(VELDDTXOGetHostVersion(&v), 0);
}

TEST_F(DeviceFactsTest, HardwareVersionIsTheWholeFile) {
  veldtest::WriteFile(VELD_HW_VERSION_FILE, "VirtualDSM-1.0\n");
  char buf[128];
  ASSERT_EQ(0, VeldHWVersionGet(buf, sizeof(buf)));
  EXPECT_STREQ("VirtualDSM-1.0\n", buf);
  // Size 8 holds seven characters and the null, hence "Virtual".
  ASSERT_EQ(0, VeldHWVersionGet(buf, 8));
  EXPECT_STREQ("Virtual", buf);
  veldtest::RemoveAll(VELD_HW_VERSION_FILE);
  EXPECT_LT(VeldHWVersionGet(buf, sizeof(buf)), 0);
  EXPECT_EQ(VLIBC_ERR_FILE_OPEN, VLIBCErrGet());
}

class VolumeTest : public DeviceTest {};

TEST_F(VolumeTest, FirstDescribedVolumeWithRoomWins) {
  const unsigned long long kMiB = 1024 * 1024;
  // The two sizes decide the rows below: 16 MiB fits both volumes and the first wins, 40 MiB fits
  // only volume 2, and 1024 MiB fits neither.
  MountVolume(1, 32 * kMiB, 4);
  MountVolume(2, 64 * kMiB, 1);
  struct Case {
    unsigned long long bytes;
    int result;
    int volume;
    int typeCode;
    int index;
  } cases[] = {
      {16 * kMiB, 1, 1, 4, 0},  // the type code is the caller's business
      {40 * kMiB, 1, 2, 1, 1},
      {1024 * kMiB, 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    VELD_VOLUME_INFO record;
    memset(&record, 0, sizeof(record));
    // Set afresh for each row, so an index from the row before cannot pass for this row's answer.
    int index = -1;
    EXPECT_EQ(c.result, VolumeAvailGet(0, c.bytes, &record, &index, 0)) << c.bytes;
    EXPECT_EQ(c.index, index) << c.bytes;
    if (c.result != 1) continue;
    EXPECT_EQ(c.volume, record.volumeNumber) << c.bytes;
    EXPECT_EQ(c.typeCode, record.typeCode) << c.bytes;
    EXPECT_EQ("/volume" + std::to_string(c.volume), std::string(record.szMountPath)) << c.bytes;
    EXPECT_GE(record.bytesAvail, c.bytes) << c.bytes;
  }
}

TEST_F(VolumeTest, ExactlyEnoughRoomCounts) {
  MountVolume(1, 40ULL * 1024 * 1024, 1);
  // 26214400 bytes are 25 MiB. The bytesAvail check below confirms that exactly this much is left,
  // so a request for one byte more must fail.
  FillTo("/volume1", 26214400);
  VELD_VOLUME_INFO record;
  int index = -1;
  EXPECT_EQ(1, VolumeAvailGet(0, 26214400, &record, &index, 0));
  EXPECT_EQ(26214400u, record.bytesAvail);
  EXPECT_EQ(0, VolumeAvailGet(0, 26214401, &record, &index, 0));
}

TEST_F(VolumeTest, DescriptionFaults) {
  VELD_VOLUME_INFO record;
  int index = -1;
  RemoveDeviceFact("volumes");
  EXPECT_EQ(0, VolumeAvailGet(0, 1, &record, &index, 0)) << "no volumes";
  SetDeviceFact("volumes", "1:1 9:1");  // neither is mounted
  EXPECT_EQ(0, VolumeAvailGet(0, 1, &record, &index, 0)) << "not mounted";
  // A malformed description is an error with VLIBC_ERR_BAD_VALUE, unlike a missing or unmounted
  // volume, which is a plain 0.
  for (const char* bad : {"1", "1:x", "a:1", "1:1:1", "1;1"}) {
    SetDeviceFact("volumes", bad);
    EXPECT_LT(VolumeAvailGet(0, 1, &record, &index, 0), 0) << bad;
    EXPECT_EQ(VLIBC_ERR_BAD_VALUE, VLIBCErrGet()) << bad;
  }
}

TEST_F(DeviceFactsTest, VeldConfReadsBothFilesAndKeepsItsTexts) {
  SetDeviceFact("upnpmodelname", "VS920+");
  SetInfo("ver", "3.1");
  VeldConf conf;
  const char* model = conf.Def("upnpmodelname", "");
  const char* version = conf.Info("ver", "");
  const char dflt[] = "fallback";
  EXPECT_STREQ("VS920+", model);
  EXPECT_STREQ("3.1", version);
  // Both sides are character pointers, so this compares addresses: the caller's own default must
  // come back, not a copy of it.
  EXPECT_EQ(dflt, conf.Def("absent", dflt));
  EXPECT_EQ(dflt, conf.Info("upnpmodelname", dflt)) << "Info reads only the system settings";
  // Fifty lookups under new keys give the kept texts a chance to move. The model pointer must
  // still be readable, so storage that relocates its texts as it grows would break callers.
  for (int i = 0; i < 50; ++i) conf.Def(("k" + std::to_string(i)).c_str(), "");
  EXPECT_STREQ("VS920+", model) << "earlier text still valid";
}

}  // namespace
