// The binding layer in one include: owning references, the exception boundary, the argument
// parser, converters, classes and generated entry points. Feature files include only this.
#pragma once

#include "module/binding/ref.hpp"
#include "module/binding/boundary.hpp"
#include "module/binding/args.hpp"
#include "module/binding/convert.hpp"
#include "module/binding/classes.hpp"
#include "module/binding/callables.hpp"
