/*
 * Turns film requests into calls of the film service and writes what comes back. The four list
 * routes share answerList, which gets the service method to call as a pointer to member. The id
 * routes share readID and stop when it gives nothing, because the 400 is already written by then.
 * A page that is missing or unreadable becomes 1 and refuses no request. A request that passes the
 * checks ends in one WriteResult, which takes success and failure alike.
 */
#include "pkg/handlers/movie/movie.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/handlers/request/lang_helper.h"
#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kInvalidID = "Invalid movie ID";

// A film list: page, language and region in, one page of films out.
using MovieList = async::Task<Result<models::TMDBResponse>> (services::MovieService::*)(int64_t, std::string,
                                                                                        std::string);

// The service method is the only thing in which the four list routes differ, so a change to their
// parameters belongs here.
async::Task<void> answerList(http::ResponseWriter& w, http::Request& r, services::MovieService& movies,
                             MovieList list) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  WriteResult(w, co_await (movies.*list)(page, language, r.Query("region")));
}

}  // namespace

async::Task<void> MovieHandler::Search(http::ResponseWriter& w, http::Request& r) {
  auto query = readSearchQuery(w, r);
  // readSearchQuery has already answered the 400; writing anything more would add to a finished
  // answer.
  if (!query) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  std::string region = r.Query("region");
  // Year 0 stands for no usable year: both a missing year and year=abc reach the service as 0.
  int64_t year = getIntQuery(r, "year", 0);
  WriteResult(w, co_await movieService->Search(*query, page, language, region, year));
}

async::Task<void> MovieHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  // Not a coroutine itself: it hands on the task of answerList. That task keeps references to w, r
  // and the service, so all three must live until it has ended.
  return answerList(w, r, *movieService, &services::MovieService::GetPopular);
}

async::Task<void> MovieHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *movieService, &services::MovieService::GetTopRated);
}

async::Task<void> MovieHandler::Upcoming(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *movieService, &services::MovieService::GetUpcoming);
}

async::Task<void> MovieHandler::NowPlaying(http::ResponseWriter& w, http::Request& r) {
  return answerList(w, r, *movieService, &services::MovieService::GetNowPlaying);
}

async::Task<void> MovieHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  WriteResult(w, co_await movieService->GetByID(*id, GetLanguage(r)));
}

async::Task<void> MovieHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, co_await movieService->GetRecommendations(*id, page, GetLanguage(r)));
}

async::Task<void> MovieHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, co_await movieService->GetSimilar(*id, page, GetLanguage(r)));
}

async::Task<void> MovieHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) co_return;
  WriteResult(w, co_await movieService->GetExternalIDs(*id));
}

}  // namespace fv::handlers
