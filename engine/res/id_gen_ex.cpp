/*
 * Both overloads forward to the one kiv::IdGen singleton, so their ids share a source.
 */
#include "engine/res/id_gen_ex.h"

#include "framework/event/id_gen.h"

namespace algo {

std::string IdGenEx::nextId() const { return kiv::IdGen::getInstance()->nextId(); }

std::string IdGenEx::nextId(std::string_view suffix) const { return kiv::IdGen::getInstance()->nextId(suffix); }

}  // namespace algo
