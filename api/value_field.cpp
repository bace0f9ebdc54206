#include "tavrin/value_field.h"

namespace Tavrin {

ValueField::ValueField() = default;
ValueField& ValueField::operator=(const ValueField& other) = default;
ValueField& ValueField::operator=(ValueField&& other) noexcept = default;

}  // namespace Tavrin
