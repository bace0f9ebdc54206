/*
 * Keeps a configuration as a tree of named domains with text parameters, read from and written to
 * lines such as <a>, key=value and </a>. RZ_Config::parse keeps the open domains on a stack and
 * hands parameter lines to the innermost one, which unescapes and stores them; toText walks the
 * tree and escapes them again. Lookups split a path into domain names and a parameter, then
 * descend from the root. A domain holds its entries in maps for lookup and in order lists for
 * writing, and both have to change together.
 */
#include "framework/util/rz_config.h"

#include <algorithm>
#include <sstream>

#include "framework/util/rz_util.h"

namespace kiv {

namespace {

const std::string kTrimSet = " \r\n\t";

std::string trimmed(const std::string& text) {
    return RZ_Util::trim(text, kTrimSet, true);
}

// The first "=" that is at the start or not preceded by a backslash.
size_t findSeparator(const std::string& line) {
    // In a\=b=c the "=" at index 2 follows a backslash and is passed over, so 4 is returned.
    for (size_t pos = line.find('='); pos != std::string::npos; pos = line.find('=', pos + 1)) {
        if (pos == 0 || line[pos - 1] != '\\') return pos;
    }
    return std::string::npos;
}

}  // namespace

// ---- RZ_ConfigDomain ----------------------------------------------------------------------

RZ_ConfigDomain::RZ_ConfigDomain(const std::string& name) : name_(trimmed(name)) {}

RZ_ConfigDomain* RZ_ConfigDomain::addChild(const std::string& name) {
    // A name already present yields the existing child, so a domain opened twice collects the
    // parameters of both. Children are held by unique_ptr, so the returned pointer stays valid
    // while siblings are added, which the stack in RZ_Config::parse relies on.
    auto [it, inserted] = children_.try_emplace(name);
    if (inserted) {
        it->second = std::make_unique<RZ_ConfigDomain>(name);
        childOrder_.push_back(name);
    }
    return it->second.get();
}

RZ_ConfigDomain* RZ_ConfigDomain::findDomain(std::vector<std::string>::const_iterator begin,
                                             std::vector<std::string>::const_iterator end) {
    RZ_ConfigDomain* domain = this;
    for (; begin != end; ++begin) {
        const auto it = domain->children_.find(*begin);
        if (it == domain->children_.end()) return nullptr;
        domain = it->second.get();
    }
    return domain;
}

const RZ_ConfigDomain* RZ_ConfigDomain::findDomain(
    std::vector<std::string>::const_iterator begin,
    std::vector<std::string>::const_iterator end) const {
    return const_cast<RZ_ConfigDomain*>(this)->findDomain(begin, end);
}

const std::string& RZ_ConfigDomain::getParamValue(const std::string& name) const {
    const auto it = params_.find(name);
    if (it == params_.end())
        throw RZ_ConfigNoParam_Exception("[RZ_ConfigDomain::getParamValue] param '" + name +
                                         "' not exits!");
    return it->second;
}

void RZ_ConfigDomain::setParam(const std::string& name, const std::string& value) {
    const auto [it, inserted] = params_.insert_or_assign(name, value);
    // keyOrder_ lists each key of params_ once, so the find succeeds. An overwritten key moves to
    // the end: setting a, b and a again writes b before a.
    if (!inserted) keyOrder_.erase(std::find(keyOrder_.begin(), keyOrder_.end(), name));
    keyOrder_.push_back(name);
}

void RZ_ConfigDomain::setParams(const std::map<std::string, std::string>& params) {
    for (const auto& [name, value] : params) {
        // Unlike in setParam, an overwritten key keeps its place; only new keys are appended.
        if (params_.insert_or_assign(name, value).second) keyOrder_.push_back(name);
    }
}

void RZ_ConfigDomain::parseLine(const std::string& line) {
    if (line.empty()) return;
    // The split works on the still escaped text, since unescaping first would turn \= into a
    // separator. Trimming also precedes parse, so a line break written as \n at the end of a value
    // survives.
    const size_t separator = findSeparator(line);
    if (separator == std::string::npos) {
        // A key without a separator gets an empty value, and appendText writes it back in the same
        // form.
        setParam(parse(trimmed(line)), "");
        return;
    }
    const std::string name = parse(trimmed(line.substr(0, separator)));
    setParam(name, parse(trimmed(line.substr(separator + 1))));
}

void RZ_ConfigDomain::clear() {
    params_.clear();
    keyOrder_.clear();
    childOrder_.clear();
    children_.clear();
}

std::string RZ_ConfigDomain::toText(int level) const {
    std::string out;
    appendText(level, out);
    return out;
}

void RZ_ConfigDomain::appendText(int level, std::string& out) const {
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    const std::string escapedName = reverse_parse(name_);
    out += indent + "<" + escapedName + ">\n";
    for (const std::string& key : keyOrder_) {
        const std::string& value = params_.at(key);
        out += "  " + indent + reverse_parse(key);
        if (!value.empty()) out += "=" + reverse_parse(value);
        out += '\n';
    }
    for (const std::string& childName : childOrder_)
        children_.at(childName)->appendText(level + 1, out);
    out += indent + "</" + escapedName + ">\n";
}

std::string RZ_ConfigDomain::parse(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size())
            throw RZ_Config_Exception("[RZ_ConfigDomain::parse] '" + text +
                                      "' is invalid, '\\' couldn't be parse!");
        // Advancing i consumes the escaped character too, so two backslashes followed by n decode
        // to a backslash and an n, not to a line break.
        const char next = text[++i];
        switch (next) {
            case '=':
                out += '=';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                throw RZ_Config_Exception("[RZ_ConfigDomain::parse] '" + text +
                                          "' is invalid, '\\" + std::string(1, next) +
                                          "' couldn't be parse!");
        }
    }
    return out;
}

std::string RZ_ConfigDomain::reverse_parse(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                out += "\\=";
                break;
            case '\\':
                out += "\\\\";
                break;
            // Angle brackets have no escape in this format, so toText, and with it merge, throws
            // on a name or value that holds one.
            case '<':
            case '>':
                throw RZ_Config_Exception("[RZ_ConfigDomain::reverse_parse] '" + text +
                                          "' is invalid, couldn't be parse!");
            default:
                out += c;
                break;
        }
    }
    return out;
}

// ---- RZ_Config ----------------------------------------------------------------------------

RZ_Config::RZ_Config() : root_(std::make_unique<RZ_ConfigDomain>()) {}

// Delegating to the default constructor supplies an empty root to swap, so the moved-from object
// keeps a usable one; the other methods dereference root_ without a null check.
RZ_Config::RZ_Config(RZ_Config&& other) : RZ_Config() {
    root_.swap(other.root_);
}

RZ_Config& RZ_Config::operator=(RZ_Config&& other) {
    if (this != &other) {
        root_.swap(other.root_);
        // After the swap other holds this object's former tree, which is emptied here.
        other.root_->clear();
    }
    return *this;
}

void RZ_Config::parse(std::istream& in) {
    // The old tree is gone before reading starts, and an exception leaves what was read so far;
    // merge therefore parses into a separate object.
    root_->clear();
    // The root stays at the bottom, so the current depth is open.size() - 1. Parameter lines
    // outside any domain go to the root, and a closing tag at size 1 has nothing to close.
    std::vector<RZ_ConfigDomain*> open{root_.get()};
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '<') {
            open.back()->parseLine(line);
            continue;
        }
        // As line[0] is "<", a ">" that is found sits at index 1 or later, so reading line[1]
        // below is within the text.
        const size_t close = line.find('>');
        if (close == std::string::npos)
            throw RZ_Config_Exception("[RZ_Config::parse]:parse error! line : " + line);
        if (line[1] == '/') {
            const std::string name = line.substr(2, close - 2);
            if (open.size() == 1)
                throw RZ_Config_Exception("[RZ_Config::parse]:parse error! <" + name +
                                          "> hasn't matched domain.");
            if (name != open.back()->name())
                throw RZ_Config_Exception("[RZ_Config::parse]:parse error! <" +
                                          open.back()->name() + "> hasn't match <" + name + ">.");
            open.pop_back();
        } else {
            // The size includes the root, so domains up to kMaxDepth levels below it are accepted
            // and the next level is refused. This also bounds the recursion of appendText.
            if (open.size() > kMaxDepth)
                throw RZ_Config_Exception(
                    "[RZ_Config::parse]:parse error! domains nested deeper than " +
                    std::to_string(kMaxDepth) + ", line : " + line);
            open.push_back(open.back()->addChild(line.substr(1, close - 1)));
        }
    }
    if (open.size() > 1) throw RZ_Config_Exception("[RZ_Config::parse]:parse error : hasn't match");
}

void RZ_Config::parseText(const std::string& text) {
    std::istringstream in(text);
    parse(in);
}

std::pair<std::vector<std::string>, std::string> RZ_Config::parseDomainName(const std::string& path,
                                                                            bool withParam) {
    auto mustStartWithSlash = [&path]() {
        if (path.empty() || path[0] != '/')
            throw RZ_Config_Exception("[RZ_Config::parseDomainName] : param path '" + path +
                                      "' must start with '/'!");
    };
    if (!withParam) {
        mustStartWithSlash();
        return {RZ_Util::split(path.substr(1), "/", false), std::string()};
    }
    const auto invalid = [&path]() {
        return RZ_Config_Exception("[RZ_Config::parseDomainName] : param path '" + path +
                                   "' is invalid!");
    };
    const size_t open = path.find('<');
    if (open == std::string::npos) throw invalid();
    // A path beginning with "<" has open at 0 and is refused here, before open - 1 below could
    // wrap around.
    mustStartWithSlash();
    const size_t close = path.find('>', open);
    if (close == std::string::npos) throw invalid();
    // For /a/b<key> open is 4 and close is 8, so the domain part is a/b and the parameter is key.
    return {RZ_Util::split(path.substr(1, open - 1), "/", false),
            path.substr(open + 1, close - open - 1)};
}

// The default stands in for a missing domain or parameter only. A malformed path still throws, and
// a parameter stored with an empty value returns that empty text.
std::string RZ_Config::get(const std::string& path, const std::string& defaultValue) const {
    const auto [names, param] = parseDomainName(path, true);
    const RZ_ConfigDomain* domain = root_->findDomain(names.begin(), names.end());
    if (!domain) return defaultValue;
    try {
        return domain->getParamValue(param);
    } catch (const RZ_ConfigNoParam_Exception&) {
        return defaultValue;
    }
}

std::vector<std::string> RZ_Config::subDomainNames(const std::string& path) const {
    const auto names = parseDomainName(path, false).first;
    const RZ_ConfigDomain* domain = root_->findDomain(names.begin(), names.end());
    return domain ? domain->childNames() : std::vector<std::string>();
}

int RZ_Config::setDomainParams(const std::string& path,
                               const std::map<std::string, std::string>& params, bool create) {
    const auto names = parseDomainName(path, false).first;
    RZ_ConfigDomain* domain = root_->findDomain(names.begin(), names.end());
    if (!domain) {
        if (!create) return -1;
        // The same depth limit as in RZ_Config::parse, so merge can read back what is created
        // here. Checking before the first addChild means a refusal leaves no partial branch.
        if (names.size() > kMaxDepth)
            throw RZ_Config_Exception("[RZ_Config::setDomainParams] : domain path '" + path +
                                      "' is nested deeper than " + std::to_string(kMaxDepth) + "!");
        domain = root_.get();
        // Existing domains are reused, so with /a present the path /a/b/c adds only b and c.
        for (const std::string& name : names) domain = domain->addChild(name);
    }
    domain->setParams(params);
    return 0;
}

void RZ_Config::merge(const RZ_Config& other, bool otherWins) {
    // Reading the joined text does the merging: addChild unites repeated domains and a later value
    // replaces an earlier one, so the winner's text goes last. With x=1 here and x=2 in the same
    // domain of other, otherWins gives 2.
    const std::string text = otherWins ? toText() + other.toText() : other.toText() + toText();
    // Read into a fresh tree first, so that a failure leaves this configuration as it was.
    RZ_Config merged;
    merged.parseText(text);
    root_.swap(merged.root_);
}

std::string RZ_Config::toText() const {
    std::string out;
    // The root has no tags of its own, so the text starts with its children at level 0.
    for (const auto& [key, child] : root_->children()) child->appendText(0, out);
    return out;
}

}  // namespace kiv
