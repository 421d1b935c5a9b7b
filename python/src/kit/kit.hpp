#pragma once
// The binding kit: what a class file of the module includes.
//   ref.hpp      owned references, interpreter-lock guards
//   py_err.hpp   exceptions on their way to Python; `guarded` entry points
//   once_cell.hpp process-wide values made at first use
//   convert.hpp  C++ <-> Python values, exact integer widths
//   args.hpp     argument binding and conversion with "while processing" notes
//   class.hpp    bound classes and their method tables
//   enum.hpp     enumeration classes
//   json.hpp     the Python <-> JSON mapping, JSON text
//   module.hpp   checks at import

#include "kit/args.hpp"
#include "kit/class.hpp"
#include "kit/convert.hpp"
#include "kit/enum.hpp"
#include "kit/json.hpp"
#include "kit/module.hpp"
#include "kit/once_cell.hpp"
#include "kit/py_err.hpp"
#include "kit/ref.hpp"
