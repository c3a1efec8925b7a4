// The one namespace of test support, nas::testing: every header of
// tests/support/ declares its helpers there.
//
// What end-to-end tests use was in a namespace of its own, e2e, before; the
// old name stays an alias of the new one so that tests written meanwhile on
// other branches still compile. New code writes nas::testing (inside
// namespace nas, testing::). Remove the alias once no test writes e2e::.
#pragma once

namespace nas::testing {}

namespace e2e = nas::testing;
