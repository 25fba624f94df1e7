/*
 * Answers the series routes by reading parameters, awaiting one call on the series service and
 * giving its Result to WriteResult, which picks the data or the error reply. The four lists differ
 * only in the service method, so they share answerList through a member pointer. Operations on one
 * series start with readID and stop when it gives nothing.
 */
#include "pkg/handlers/tv/tv.h"

#include <string>

#include "pkg/handlers/request/lang_helper.h"
#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kInvalidID = "Invalid TV show ID";

// A series list: page and language in, one page of series out.
using TVList = async::Task<Result<models::TMDBTVResponse>> (services::TVService::*)(int64_t, std::string);

// w, r and tv are held by reference across the co_await, so they must outlive the Task.
async::Task<void> answerList(http::ResponseWriter& w, http::Request& r, services::TVService& tv, TVList list) {
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, co_await (tv.*list)(page, GetLanguage(r)));
}

}  // namespace

async::Task<void> TVHandler::Search(http::ResponseWriter& w, http::Request& r) {
  auto query = readSearchQuery(w, r);
  if (!query) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  // The year falls back to 0, which is passed to the service as it is.
  int64_t year = getIntQuery(r, "first_air_date_year", 0);
  WriteResult(w, co_await tvService->Search(*query, page, language, year));
}

// Returns the Task of answerList without being a coroutine itself, as the other three lists do. A
// further list needs only a service method with the TVList signature.
async::Task<void> TVHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *tvService, &services::TVService::GetPopular);
}

async::Task<void> TVHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *tvService, &services::TVService::GetTopRated);
}

async::Task<void> TVHandler::OnTheAir(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *tvService, &services::TVService::GetOnTheAir);
}

async::Task<void> TVHandler::AiringToday(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *tvService, &services::TVService::GetAiringToday);
}

async::Task<void> TVHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  WriteResult(w, co_await tvService->GetByID(*id, GetLanguage(r)));
}

async::Task<void> TVHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, co_await tvService->GetRecommendations(*id, page, GetLanguage(r)));
}

async::Task<void> TVHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, co_await tvService->GetSimilar(*id, page, GetLanguage(r)));
}

// Reads neither page nor language, as the service call takes the id alone.
async::Task<void> TVHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  WriteResult(w, co_await tvService->GetExternalIDs(*id));
}

}  // namespace fv::handlers
