/*
 * Finds a generated struct's entry by exact name in a linear scan, throwing when none matches.
 */
#include <stdexcept>

#include "protocol/generic_struct.h"

namespace protocol_test {

const StructEntry& structEntry(const std::string& name) {
    for (const StructEntry& entry : allStructs()) {
        if (entry.name == name) return entry;
    }
    throw std::runtime_error("no generated struct " + name);
}

}  // namespace protocol_test
