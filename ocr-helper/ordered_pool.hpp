#pragma once
// Runs the jobs of a document (the pages that need recognition) on several workers while
// answering exactly what one worker going through them in order would answer: every result
// in job order, or the failure of the FIRST failing job in job order, whatever the timing.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "extraction_types.hpp"
#include "token_channel.hpp"

namespace corvia::ocr {

// job(worker, index) runs job `index` on worker `worker` (0 <= worker < workers): a worker runs
// one job at a time, so state kept per worker (a recogniser, a document) is never shared. Jobs
// must not throw.
using OrderedJob = std::function<std::expected<std::string, ExtractionFailure>(std::size_t worker, std::size_t index)>;

// Jobs are handed out in increasing index order. After job k fails, jobs past k are no longer
// started (their outcome cannot matter) but every job before k runs to its end, since one of
// them may fail too and its failure is the one to report. Worker 0 is the calling thread; when
// a thread cannot be started the work goes on with those that could.
//
// With `tokens`, every worker but worker 0 holds a token of the channel while it runs a job,
// and stops waiting for one once no job is left to start: at most 1 + the tokens granted run
// at once. Worker 0 never waits, so the jobs end even when no token ever comes.
[[nodiscard]] std::expected<std::vector<std::string>, ExtractionFailure> run_in_order(
    std::size_t jobs, std::size_t workers, const OrderedJob& job, TokenChannel* tokens = nullptr);

}  // namespace corvia::ocr
