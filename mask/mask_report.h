// What a masked bundle tells its readers: the manifest (each file, its size,
// whether it was masked and how many items of each kind it lost: counts
// only, never an original) and the mapping (token -> original), which stays
// on the device.
#ifndef VELD_MASK_MASK_REPORT_H_
#define VELD_MASK_MASK_REPORT_H_

#include <json/json.h>

#include <map>
#include <string>

#include "mask_tree.h"
#include "token_table.h"

namespace veldmask {

// {"masked": true,
//  "files": [{"path": P, "size": N, "masked": B, "items": {KIND: N, ...}}
//            or {..., "masked": false, "reason": "binary"|"link"|"special"
//                [, "left_out": true]}],
//  "left_out": N,
//  "items": {KIND: replacements, ...}, "distinct": {KIND: items, ...}}
// Paths are the masked ones (FileReport::maskedPath, the path where it is
// empty); a file left out of the bundle is listed all the same. Kinds with
// no count are left out.
Json::Value ManifestJson(const TreeReport& report, const TokenTable& tokens);

// {"tokens": {TOKEN: {"kind": KIND, "original": TEXT}, ...},
//  "names": {MASKED PATH: ORIGINAL PATH, ...}}: what turns masked text and
// masked names back. "names" holds every entry whose path changed.
Json::Value MappingJson(const TokenTable& tokens, const std::map<std::string, std::string>& names);

// JSON text as the files hold it (UTF-8 kept as it is).
std::string JsonText(const Json::Value& value);

// Writes `text` to `path` with mode `mode` through a temporary file beside
// it and a rename, so a reader never sees half a file. 0, or -1 with
// `error` naming the path and the cause.
int WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                        std::string& error);

}  // namespace veldmask

#endif  // VELD_MASK_MASK_REPORT_H_
