// The files that belong to one collect archive, and where archives are.
//
// Beside an archive "<base>/SupportFormAttach<pid>.zip" lie sidecar files
// named "<archive>.<something>":
//   <archive>.sources.json  {"sources": [ID...], "task_id": ID}, written when
//                           the collect task starts (the archive does not
//                           exist yet while the task runs), and with
//                           "incomplete_sources" once a collector failed
//   <archive>.sha256        "HEX  NAME\n" (sha256sum's form), written once
//                           the archive is complete
//   <archive>.progress      the zip's own progress while it packs, read by
//                           the status answer and the list (removed after)
//   <archive>.manifest.json a masked bundle's manifest (bundle_mask.h)
// and other steps may add their own (a masked bundle's mapping). Removing an
// archive removes every sidecar with it.
#ifndef SF_BUNDLE_FILES_H_
#define SF_BUNDLE_FILES_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace supportform::logs {

std::string SourcesSidecarPath(const std::string& archive);
std::string Sha256SidecarPath(const std::string& archive);
std::string ProgressSidecarPath(const std::string& archive);
std::string ManifestSidecarPath(const std::string& archive);

// Writes <archive>.sources.json (mode 0600, replaced atomically). 0 or -1.
// With `incomplete` ({SOURCE: "failed" | "cut"}, the sources whose logs may
// be incomplete) the object also carries "incomplete_sources".
int WriteSourcesSidecar(const std::string& archive, const Json::Value& sources,
                        const std::string& taskId, const Json::Value& incomplete = Json::Value());
// The sidecar's object; null when absent or unreadable.
Json::Value ReadSourcesSidecar(const std::string& archive);

// A masked bundle's manifest; null when the bundle was not masked (or the
// file is unreadable).
Json::Value ReadManifestSidecar(const std::string& archive);

// Writes <archive>.sha256 with `hex`, the archive's digest. 0 or -1 (errno
// set; EINVAL when `hex` is no SHA-256 in lowercase hex).
int WriteSha256Sidecar(const std::string& archive, const std::string& hex);
// The hex digest kept beside the archive; "" when there is none.
std::string ReadSha256Sidecar(const std::string& archive);
// The SHA-256 of the archive as it is on disk (a final link is not
// followed), in lowercase hex; "" when it cannot be read (errno set).
std::string ArchiveSha256(const std::string& archive);

// The temporary bases that exist now: /root/@tmp, /tmp/@tmp and
// /volume<N>/@tmp of every mounted volume folder (directories, not links).
std::vector<std::string> ArchiveBases();

// Why `archive` is not the device's own, "" when it is. The archive, every
// side file beside it ("<archive>.*") and its base folder must be root's and
// writable by no one else: any local user may create /tmp/@tmp, and a bundle
// planted there must be neither listed nor served (nor sent on to the
// vendor).
std::string ForeignOwnership(const std::string& archive);

// Every bundle archive directly in a temporary base that exists now
// (/root/@tmp, /tmp/@tmp, /volume<N>/@tmp of each mounted volume folder): a
// regular file (not a link) whose path IsServableArchive accepts and that is
// the device's own (ForeignOwnership; any other is logged and left out).
// Sorted by path.
std::vector<std::string> ListArchives();
// Every archive path that IsServableArchive accepts and that has a sources
// sidecar directly in a base, whether the archive exists or not.
std::vector<std::string> ArchivesWithSourcesSidecar();

// What the zip packing `archive` reports now in <archive>.progress: true
// with the bytes of input packed so far and in all.
bool ReadZipProgress(const std::string& archive, long long* done, long long* total);
// The archive's SHA-256 that the zip of `archive` reported with its last
// line in <archive>.progress once the archive was complete; "" when none.
std::string ReadZipDigest(const std::string& archive);
// `progress` with "done" and "total" added when it is the compress step
// ({"step": "compressing"}) and the zip of `archive` reports them.
void AddZipProgress(const std::string& archive, Json::Value* progress);

// The archive whose sources sidecar names task `taskId`; "" when none.
std::string ArchiveOfTask(const std::string& taskId);

// Removes the archive and every "<archive>.*" beside it (links are removed,
// never followed). 0 when the archive is gone afterwards, -1 otherwise.
int RemoveArchiveAndSidecars(const std::string& archive);
// The same, except that the sources sidecar stays (it names the task whose
// work directory is kept).
int RemoveArchiveKeepingSources(const std::string& archive);

}  // namespace supportform::logs

#endif  // SF_BUNDLE_FILES_H_
