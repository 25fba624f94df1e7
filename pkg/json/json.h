#pragma once

// JSON for the whole server: a writer with the exact output rules clients rely on
// (writer.h), a lenient reader for outside answers and request bodies (reader.h), both
// walking the records' field tables (fields.h), and the value types they share (value.h,
// time.h, objectid.h). Including this header gives all of them.

#include "pkg/json/fields.h"
#include "pkg/json/objectid.h"
#include "pkg/json/reader.h"
#include "pkg/json/time.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
