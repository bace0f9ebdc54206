#include "engine/res/id_gen_ex.h"

#include "framework/event/id_gen.h"

namespace algo {

std::string IdGenEx::nextId() const { return kiv::IdGen::getInstance()->nextId(); }

}  // namespace algo
