#pragma once
// Certificates made at run time with the openssl command-line tool, in a temporary directory:
// a CA, a server certificate for localhost and 127.0.0.1, one for another name, one signed by
// another CA, an expired one, and a client certificate. EC P-256 keys keep it quick.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tlstest {

class Certificates {
  public:
    Certificates() {
        char pattern[] = "/tmp/kiv_tls_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        ok_ = makeCa("ca") && makeCa("otherca") &&
              makeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", 2) &&
              makeLeaf("wrongname", "ca", "other.example", "DNS:other.example", 2) &&
              makeLeaf("othersigned", "otherca", "localhost", "DNS:localhost,IP:127.0.0.1", 2) &&
              makeLeaf("expired", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", -1) &&
              makeLeaf("client", "ca", "client", "DNS:client", 2);
    }
    ~Certificates() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    bool ok() const { return ok_; }
    std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  private:
    bool run(const std::string& command) const {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    static bool writeFile(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        return static_cast<bool>(out);
    }
    std::string newKey(const std::string& name) const {
        return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key(name);
    }
    bool makeCa(const std::string& name) const {
        return run("openssl req -x509 " + newKey(name) + " -out " + cert(name) + " -subj /CN=" +
                   name + " -days 2");
    }
    bool makeLeaf(const std::string& name, const std::string& ca, const std::string& cn,
                  const std::string& san, int days) const {
        const std::string csr = dir_ + "/" + name + ".csr";
        const std::string ext = dir_ + "/" + name + ".ext";
        return run("openssl req " + newKey(name) + " -out " + csr + " -subj /CN=" + cn) &&
               writeFile(ext, "subjectAltName=" + san + "\n") &&
               run("openssl x509 -req -in " + csr + " -CA " + cert(ca) + " -CAkey " + key(ca) +
                   " -CAcreateserial -out " + cert(name) + " -days " + std::to_string(days) +
                   " -extfile " + ext);
    }

    std::string dir_;
    bool ok_ = false;
};

}  // namespace tlstest
