// The programs, work areas and file names of the debug bundle, named once.
// Both modules read them: the support centre builds and serves bundles, the
// bundle module lists, cancels and expires them.
#ifndef SF_LOG_NAMES_H_
#define SF_LOG_NAMES_H_

namespace supportform::logs {

// The collectors a bundle runs: the system's, with the system log directory
// as its only argument, and the package whitelist one, with a package's
// log_whitelist value and its log directory.
inline constexpr char kSystemLogCollector[] = "/usr/veld/bin/log_collector.sh";
inline constexpr char kPackageWhitelistCollector[] = "/usr/veld/bin/collector_package_whitelist.sh";

// Packs a work directory into its archive.
inline constexpr char kZipProgram[] = "/usr/bin/zip";

// The temporary bases: a directory followed by kBaseDirSuffix, the
// directory being a data volume (kVolumePrefix and its number, /volume1)
// or, when no volume has room, kFallbackBaseRoot, then kFallbackBaseTmp. So
// the bases are /volumeN/@tmp, /root/@tmp and /tmp/@tmp.
inline constexpr char kBaseDirSuffix[] = "/@tmp";
inline constexpr char kVolumePrefix[] = "/volume";
inline constexpr char kFallbackBaseRoot[] = "/root";
inline constexpr char kFallbackBaseTmp[] = "/tmp";
// Least free space (25 MiB) a temporary base's file system must offer.
inline constexpr int kBundleSpaceThreshold = 26214400;

// A collect task's work directory is BASE/kArchiveStem<pid>, its archive the
// same followed by kArchiveSuffix.
inline constexpr char kArchiveStem[] = "SupportFormAttach";
inline constexpr char kArchiveSuffix[] = ".zip";

// Below a work directory: the system collector's directory, the performance
// reports' directory (a package's directory is named by its id), and the
// manifest a masked bundle carries inside.
inline constexpr char kSystemLogDir[] = "txo";
inline constexpr char kPerformanceDir[] = "performance";
inline constexpr char kManifestEntryName[] = "manifest.json";

// The sidecar files beside an archive: the archive's path followed by these.
inline constexpr char kSourcesSidecarSuffix[] = ".sources.json";
inline constexpr char kSha256SidecarSuffix[] = ".sha256";
inline constexpr char kProgressSidecarSuffix[] = ".progress";
inline constexpr char kManifestSidecarSuffix[] = ".manifest.json";
inline constexpr char kMappingSidecarSuffix[] = ".mapping.json";

// An upload bundle: BASE/kUploadDirPrefix<pid>/kUploadBundleName. Each
// upload builds its debug.dat in a directory of its own below the base, so
// two uploads at once never overwrite (or remove) each other's bundle, while
// the support server still receives a file named debug.dat.
inline constexpr char kUploadDirPrefix[] = "SupportFormUpload";
inline constexpr char kUploadBundleName[] = "debug.dat";

// At most kBuildSlots bundles are built on the device at once: a build holds
// one of the lock files kBuildSlotDir/kBuildSlotName<N> (N from 0) while it
// runs. The kernel lets go of a killed builder's lock.
inline constexpr char kBuildSlotDir[] = "/run/supportform-bundles";
inline constexpr char kBuildSlotName[] = "build-slot.";
inline constexpr int kBuildSlots = 2;

// The polling service's prefix of collect task ids (an id is the prefix,
// "_" and the task's own part).
inline constexpr char kCollectTaskPrefix[] = "supportformcollectlog";

}  // namespace supportform::logs

#endif  // SF_LOG_NAMES_H_
