// The library's namespaces by the short names vexa-plan's code uses.
#pragma once

namespace vexa_codegen::graph {}
namespace vexa_codegen::mid::layout {}
namespace vexa_codegen::mid::optimistic::trace {}
namespace vexa_codegen::estimate::memory {}
namespace vexa_codegen::model {}
namespace vexa_codegen::request {}
namespace vexa_codegen::present {}

namespace vexa_plan {

namespace estimate = vexa_codegen::estimate;
namespace graph = vexa_codegen::graph;
namespace layout = vexa_codegen::mid::layout;
namespace memory = vexa_codegen::estimate::memory;
namespace mid = vexa_codegen::mid;
namespace model = vexa_codegen::model;
namespace optimistic = vexa_codegen::mid::optimistic;
namespace present = vexa_codegen::present;
namespace request = vexa_codegen::request;
namespace trace = vexa_codegen::mid::optimistic::trace;

}  // namespace vexa_plan
