#pragma once
// The framework's hierarchical configuration text: domains opened by "<name>" and closed by
// "</name>", holding "name=value" lines and further domains. Values are looked up by paths
// such as "/main/sub<param>".

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/rz_exception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_Config_Exception, RZ_Exception);
// Deliberately not a kind of RZ_Config_Exception: lookups absorb it but not a malformed path.
KIV_DECLARE_EXCEPTION(RZ_ConfigNoParam_Exception, RZ_Exception);

class RZ_ConfigDomain {
  public:
    // The name is trimmed of blanks and line ends; the root's name is empty.
    explicit RZ_ConfigDomain(const std::string& name = "");
    ~RZ_ConfigDomain() { clear(); }
    RZ_ConfigDomain(const RZ_ConfigDomain&) = delete;
    RZ_ConfigDomain& operator=(const RZ_ConfigDomain&) = delete;

    const std::string& name() const { return name_; }
    std::vector<std::string> childNames() const { return childOrder_; }

    // The child filed under `name` exactly as given, created (and appended to the creation
    // order) when absent.
    RZ_ConfigDomain* addChild(const std::string& name);
    // Walks the children by name; an empty range gives this domain, a missing name nullptr.
    RZ_ConfigDomain* findDomain(std::vector<std::string>::const_iterator begin,
                                std::vector<std::string>::const_iterator end);
    const RZ_ConfigDomain* findDomain(std::vector<std::string>::const_iterator begin,
                                      std::vector<std::string>::const_iterator end) const;

    // Throws RZ_ConfigNoParam_Exception for a missing name.
    const std::string& getParamValue(const std::string& name) const;
    // Sets the value; the name moves to the end of the key order.
    void setParam(const std::string& name, const std::string& value);
    // Sets every value; names already present keep their place, new ones follow in map order.
    void setParams(const std::map<std::string, std::string>& params);
    // One trimmed parameter line: "name=value", "name=" or "name"; "\=" does not split.
    void parseLine(const std::string& line);
    void clear();

    // This domain and its subtree as text, indented two spaces per level.
    std::string toText(int level) const;
    void appendText(int level, std::string& out) const;

    // Unescapes "\=", "\\", "\n", "\r", "\t"; anything else after a backslash throws.
    static std::string parse(const std::string& text);
    // Escapes for writing; "<" and ">" cannot be written and throw.
    static std::string reverse_parse(const std::string& text);

    const std::map<std::string, std::string>& params() const { return params_; }
    const std::vector<std::string>& keyOrder() const { return keyOrder_; }
    const std::map<std::string, std::unique_ptr<RZ_ConfigDomain>>& children() const {
        return children_;
    }
    const std::vector<std::string>& childOrder() const { return childOrder_; }

  private:
    std::string name_;
    std::map<std::string, std::string> params_;
    std::vector<std::string> keyOrder_;
    std::map<std::string, std::unique_ptr<RZ_ConfigDomain>> children_;
    std::vector<std::string> childOrder_;
};

class RZ_Config {
  public:
    // Domains nested deeper than this are refused rather than exhausting the stack when the
    // tree is written or destroyed.
    static constexpr size_t kMaxDepth = 512;

    RZ_Config();
    RZ_Config(const RZ_Config&) = delete;
    RZ_Config& operator=(const RZ_Config&) = delete;
    // The moved-from configuration is left empty.
    RZ_Config(RZ_Config&& other);
    RZ_Config& operator=(RZ_Config&& other);

    // Replaces the whole tree with the text read; throws RZ_Config_Exception, leaving the tree
    // as far as it was built.
    void parse(std::istream& in);
    void parseText(const std::string& text);

    // The value at "/d1/d2<param>", or `defaultValue` when the domain or parameter is missing.
    std::string get(const std::string& path, const std::string& defaultValue = "") const;
    // The creation order of the domain's children; empty when the domain does not exist.
    std::vector<std::string> subDomainNames(const std::string& path) const;
    // setParams on the domain; a missing domain is created when `create` is set, else -1.
    int setDomainParams(const std::string& path, const std::map<std::string, std::string>& params,
                        bool create = false);
    // Rebuilds this configuration from both texts; the text read second wins.
    void merge(const RZ_Config& other, bool otherWins = true);
    // The top-level domains in byte-wise order of their names; root parameters are not written.
    std::string toText() const;

    // Splits "/d1/d2<param>" (withParam) or "/d1/d2" into domain names and parameter name.
    static std::pair<std::vector<std::string>, std::string> parseDomainName(const std::string& path,
                                                                            bool withParam);

    RZ_ConfigDomain& root() { return *root_; }
    const RZ_ConfigDomain& root() const { return *root_; }

  private:
    std::unique_ptr<RZ_ConfigDomain> root_;
};

}  // namespace kiv
