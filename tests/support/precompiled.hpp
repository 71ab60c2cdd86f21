// The test executables' precompiled headers: the library's set and GoogleTest.
#pragma once

#include "veltrane/precompiled.hpp"

#include <gtest/gtest.h>
