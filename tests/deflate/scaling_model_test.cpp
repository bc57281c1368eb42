// The scaling simulator's model (bench/scaling/model.json) against the code it models: the
// chunked compressor's sizes, lanes and slots, the pool's lanes and wide-pool rule, and the
// writer's budget for entries compressed ahead. A change to either that the other does not
// follow fails here, naming the value.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "deflate/compressor_state.h"
#include "deflate/input_ring.h"
#include "deflate/parallel_compressor.h"
#include "jobs/job_pool.h"
#include "zipwriter/writer_limits.h"

namespace {

using jobs::JobPool;

// The model's "key": value pairs, each value as its text (a number, "a string" or [a, b]).
std::map<std::string, std::string> ReadModel() {
  std::ifstream in(SCALING_MODEL_PATH);
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> model;
  const std::regex pair(R"re("(\w+)":\s*("[^"]*"|\[[^\]]*\]|[0-9]+))re");
  const std::string all = text.str();
  for (auto it = std::sregex_iterator(all.begin(), all.end(), pair); it != std::sregex_iterator();
       ++it)
    model[(*it)[1]] = (*it)[2];
  return model;
}

std::string LaneName(JobPool::Lane lane) {
  switch (lane) {
    case JobPool::Lane::urgent:
      return "\"urgent\"";
    case JobPool::Lane::now:
      return "\"now\"";
    case JobPool::Lane::ahead:
      return "\"ahead\"";
  }
  return "?";
}

// "[a, b]" as a * n + b.
std::uint64_t Linear(const std::string& text, std::uint64_t n) {
  std::uint64_t a = 0, b = 0;
  char c;
  std::istringstream in(text);
  in >> c >> a >> c >> b;
  return a * n + b;
}

TEST(ScalingModelTest, TheSimulatorsModelIsTheCodes) {
  const auto model = ReadModel();
  ASSERT_FALSE(model.empty()) << "no model at " << SCALING_MODEL_PATH;
  const std::map<std::string, std::uint64_t> numbers{
      {"chunk", deflate::DEFAULT_CHUNK_SIZE},
      {"overlap", deflate::DEFAULT_OVERLAP},
      {"parse_tail", deflate::PARSE_TAIL},
      {"window_size", deflate::WINDOW_SIZE},
      {"piece", deflate::InputRing::PIECE},
      {"budget_per_worker", zipwriter::kBudgetPerWorker},
      {"max_prepared_input", zipwriter::kMaxPreparedInput},
      {"reserve_slack", zipwriter::kReserveSlack},
      {"wide_pool", JobPool::WIDE_POOL},
      {"take_batch", static_cast<std::uint64_t>(zipwriter::kTakeBatch)},
      {"ahead_reservation", zipwriter::kAheadReservation},
  };
  for (const auto& [name, value] : numbers) {
    ASSERT_TRUE(model.count(name)) << "the model has no " << name;
    EXPECT_EQ(model.at(name), std::to_string(value)) << "the model's " << name;
  }
  EXPECT_EQ(model.at("lanes"), "[\"urgent\", \"now\", \"ahead\"]") << "the pool's lanes, in order";
  EXPECT_EQ(model.at("parse_lane"), LaneName(deflate::PARSE_LANE)) << "the parses' lane";
  EXPECT_EQ(model.at("block_lane"), LaneName(deflate::BLOCK_LANE)) << "the blocks' lane";
  EXPECT_EQ(model.at("chunk_wait_runs"), LaneName(deflate::CHUNK_WAIT_RUNS))
      << "the lanes a wait for a parse or a block runs";
  for (std::uint32_t n = 1; n <= 32; ++n) {
    SCOPED_TRACE(testing::Message() << n << " threads");
    EXPECT_EQ(Linear(model.at("parse_slots"), n), deflate::parse_slots(n)) << "parse slots";
    EXPECT_EQ(Linear(model.at("block_slots"), n), deflate::block_slots(n)) << "block slots";
    const deflate::ParallelSettings settings{n, deflate::DEFAULT_CHUNK_SIZE,
                                             deflate::DEFAULT_OVERLAP};
    EXPECT_EQ(Linear(model.at("ring_chunks"), n) * deflate::DEFAULT_CHUNK_SIZE +
                  2 * deflate::DEFAULT_OVERLAP + 2 * deflate::WINDOW_SIZE +
                  deflate::InputRing::PIECE,
              deflate::ring_bytes(settings, deflate::WINDOW_SIZE, deflate::InputRing::PIECE))
        << "the input ring";
  }
}

}  // namespace
