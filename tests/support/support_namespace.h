// The one namespace of test support, nas::testing: every header of
// tests/support/ declares its helpers there. Outside namespace nas, and
// inside it too (where testing:: would name it rather than gtest's), tests
// write it whole: nas::testing::.
#pragma once

namespace nas::testing {}
