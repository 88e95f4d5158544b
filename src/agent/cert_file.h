// One file of the agent's certificate directory as the agent API hands it out.
#pragma once

#include <string>

namespace kyr::agent {

struct CertFile {
  std::string CertDir;
  std::string FileName;
  std::string FullPath;  // CertDir + "/" + FileName
  std::string Data;      // the file's bytes in standard Base64; empty when reading failed
  std::string Error;     // why reading failed; empty when it succeeded
};
template <typename V>
void VisitFields(CertFile& r, V& v) {
  v("certDir", r.CertDir);
  v("fileName", r.FileName);
  v("fullPath", r.FullPath);
  v("data", r.Data);
  v("error", r.Error);
}

}  // namespace kyr::agent
