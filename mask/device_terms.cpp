/*
 * Gathers the names that identify this device by asking the kernel, the system library and a few
 * configuration files in turn. Each helper appends to one shared vector of terms, tagged with its
 * kind, and adds nothing when its source is missing or empty. The same name may be added by more
 * than one source. Other spellings are derived at the very end, from the list gathered so far.
 */
#include "device_terms.h"

#include <stdlib.h>
#include <unistd.h>
#include <veld/sys.h>

#include <fstream>
#include <sstream>

#include "term_spellings.h"

namespace veldmask {

namespace {

const char kHostnameFile[] = "/etc/hostname";
const char kResolverFile[] = "/etc/resolv.conf";
const char kPasswdFile[] = "/etc/passwd";
const char kGroupFile[] = "/etc/group";
const char kSmbConfFile[] = "/etc/samba/smb.conf";
const long kFirstPersonId = 1000;
const long kLastPersonId = 65533;  // 65534 is nobody

// Names every machine has say nothing about this one.
bool IsGenericName(const std::string& name) {
  return name == "localhost" || name == "localdomain" || name == "local" || name == "(none)";
}

// Splits at the first dot: "nas.example.com" gives host "nas" and domain "example.com". Either
// half is dropped when it is empty or generic, so "localhost.localdomain" adds nothing.
void AddHostName(const std::string& name, std::vector<Term>& terms) {
  size_t dot = name.find('.');
  std::string host = name.substr(0, dot);
  if (!host.empty() && !IsGenericName(host)) terms.push_back({ItemKind::kHost, host});
  if (dot != std::string::npos && dot + 1 < name.size() && !IsGenericName(name.substr(dot + 1))) {
    terms.push_back({ItemKind::kDomain, name.substr(dot + 1)});
  }
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  size_t end = line.find_last_not_of(" \t\r");
  return end == std::string::npos ? "" : line.substr(0, end + 1);
}

void AddResolverDomains(std::vector<Term>& terms) {
  std::ifstream in(kResolverFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, name;
    words >> keyword;
    if (keyword != "domain" && keyword != "search") continue;
    while (words >> name) {
      // A fully qualified name may end in a dot, which would keep the term from matching the name
      // as usually written. A lone "." becomes empty and is dropped below.
      if (name.back() == '.') name.pop_back();
      if (!name.empty() && !IsGenericName(name)) terms.push_back({ItemKind::kDomain, name});
    }
  }
}

void AddSerial(int (*reader)(char*, int), std::vector<Term>& terms) {
  char buf[64] = {0};
  // The buffer starts zeroed, so a reader that reports success without writing anything adds no
  // empty term.
  if (reader(buf, static_cast<int>(sizeof(buf))) >= 0 && buf[0] != '\0') {
    terms.push_back({ItemKind::kSerial, buf});
  }
}

// Names of NAME:x:ID:... lines whose ID is a person's.
void AddAccountNames(const char* path, ItemKind kind, std::vector<Term>& terms) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || first == 0) continue;
    char* end = nullptr;
    long id = strtol(line.c_str() + second + 1, &end, 10);
    // The ID needs at least one digit and must run up to the next colon, so a malformed or cut-off
    // line is skipped. "alice:x:1026:100:" parses as 1026, within the range, and adds "alice";
    // "users:x:100:" is below it and adds nothing.
    if (end == line.c_str() + second + 1 || *end != ':') continue;
    if (id >= kFirstPersonId && id <= kLastPersonId) terms.push_back({kind, line.substr(0, first)});
  }
}

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// The shared folders the SMB service offers: its sections but the service's
// own ([global], [homes], [printers], [print$]), and the folder each one's
// "path =" names, which may differ from the section's name.
void AddShares(std::vector<Term>& terms) {
  std::ifstream in(kSmbConfFile);
  std::string line;
  // Tells whether the current section is a shared folder. It carries over from a section header to
  // the lines after it, so a path before any header or in an excluded section is ignored.
  bool share = false;
  while (std::getline(in, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[Photos]" the bracket is at 7, so 6 characters are taken from position 1. Without a
      // closing bracket the rest of the line is the name.
      std::string name = Trimmed(line.substr(1, line.find(']') - 1));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      share = !name.empty() && lower != "global" && lower != "homes" && lower != "printers" &&
              lower != "print$";
      if (share) terms.push_back({ItemKind::kShare, name});
      continue;
    }
    size_t equals = line.find('=');
    if (!share || equals == std::string::npos || Trimmed(line.substr(0, equals)) != "path")
      continue;
    std::string path = Trimmed(line.substr(equals + 1));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/volume1/photo/" has lost its trailing slash by now and gives "photo"; a path of "/" alone
    // gives an empty name and is skipped.
    std::string folder = path.substr(path.rfind('/') + 1);
    // back() needs a non-empty list: share is true only once this section's name has been pushed.
    // The comparison avoids adding a folder named just like its section.
    if (!folder.empty() && folder != terms.back().text) terms.push_back({ItemKind::kShare, folder});
  }
}

}  // namespace

std::vector<Term> DeviceTerms() {
  std::vector<Term> terms;
  char host[256] = {0};
  // A name that fills the buffer may come back without a terminator; the last byte is held back
  // and stays zero, so host is a proper string.
  if (gethostname(host, sizeof(host) - 1) == 0) AddHostName(host, terms);
  AddHostName(FirstLine(kHostnameFile), terms);
  AddResolverDomains(terms);
  AddSerial(VLIBGetSerialNumber, terms);
  AddSerial(VLIBGetCustomSerialNumber, terms);
  AddSerial(VLIBGetOriginalSerialNumber, terms);
  AddSerial(VLIBGetOriginalCustomSerialNumber, terms);
  AddAccountNames(kPasswdFile, ItemKind::kUser, terms);
  AddAccountNames(kGroupFile, ItemKind::kGroup, terms);
  AddShares(terms);
  // Must come after all the sources above, since it works on the terms already in the list.
  AddOtherSpellings(terms);
  return terms;
}

}  // namespace veldmask
