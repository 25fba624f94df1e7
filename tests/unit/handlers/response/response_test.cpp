/*
 * Pins the bytes of a success answer. The same data goes once through WriteData and once through
 * the envelope record and the JSON writer, and both must match, line end included.
 */
#include "pkg/handlers/response/response.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pkg/json/json.h"
#include "pkg/models/response.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

struct Item {
  int64_t ID = 0;
  std::string Title;
  json::List<int64_t> Tags;
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &Item::ID), json::F("title", &Item::Title), json::F("tags", &Item::Tags)};
  }
};

// envelope is the answer as the envelope record writes it.
std::string envelope(const json::Value& data, const std::string& message) {
  models::APIResponse resp;
  resp.Success = true;
  resp.Data = data;
  resp.Message = message;
  return json::Marshal(resp) + "\n";
}

// Status 201 differs from the default of 200, so a status argument that got lost would show here.
template <class T>
void expectSameAsEnvelope(const T& data, const std::string& message) {
  testing::ResponseRecorder w;
  WriteData(w, data, message, 201);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, envelope(json::Value::From(data), message)) << message;
}

TEST(WriteData, WritesTheEnvelopeRecordsForm) {
  // The third message holds quotes, angle brackets, an ampersand and a line break, so both ways
  // must escape them alike.
  for (const std::string message : {"", "saved", "<a href=\"x\">&\n"}) {
    expectSameAsEnvelope(Item{7, "Бойцовский <клуб>", std::nullopt}, message);
    expectSameAsEnvelope(std::vector<Item>{{1, "a", std::vector<int64_t>{}}, {2, "b", std::vector<int64_t>{3}}},
                         message);
    expectSameAsEnvelope(std::vector<Item>{}, message);
    expectSameAsEnvelope(json::List<Item>{}, message);
    expectSameAsEnvelope(std::map<std::string, json::Value>{{"b", 1}, {"a", nullptr}}, message);
    expectSameAsEnvelope(json::Value(), message);  // no value at all: data is left out
    expectSameAsEnvelope(json::Value(nullptr), message);
  }
  // A literal body backs up the comparison above, which would still pass if both ways changed
  // together. It also shows that an absent Tags list is written as null and that the status
  // defaults to 200.
  testing::ResponseRecorder w;
  WriteData(w, Item{7, "x", std::nullopt}, "ok");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"success\":true,\"data\":{\"id\":7,\"title\":\"x\",\"tags\":null},\"message\":\"ok\"}\n");
}

}  // namespace
}  // namespace fv::handlers
