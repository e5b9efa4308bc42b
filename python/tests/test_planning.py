"""Planning through the module gives the library's own results."""

import os
import subprocess
import sys
import threading
import time

import pytest

import vexa_codegen as vc
from conftest import SOURCE, demonstration, small_problem


@pytest.mark.skipif("VEXA_CODEGEN_DEMO" not in os.environ, reason="the demonstration driver was not built")
def test_demonstration_built_in_python_gives_the_drivers_figures(demonstration_report):
    driver = subprocess.run([os.environ["VEXA_CODEGEN_DEMO"]], check=True, capture_output=True, text=True)
    assert demonstration_report.summary() == driver.stdout


@pytest.mark.skipif("VEXA_PLAN" not in os.environ, reason="vexa-plan was not built")
def test_plan_table_and_explanation_are_vexa_plans():
    request = SOURCE / "examples" / "graphs" / "encoder_block.json"

    def run(*command):
        return subprocess.run(command, check=True, capture_output=True, text=True).stdout

    # The example builds the request's graph by calls, with the request's names.
    assert run(sys.executable, SOURCE / "examples" / "python" / "encoder_block.py") == run(os.environ["VEXA_PLAN"],
                                                                                          request)
    report = vc.plan_request(request, explain=True)
    explained = run(os.environ["VEXA_PLAN"], "--explain", request)
    assert explained.startswith(report.plan_table())
    assert explained.endswith(report.explain())


def test_request_planned_equals_the_graph_built_by_calls(demonstration_report):
    path = SOURCE / "examples" / "graphs" / "demo.json"
    request = vc.read_request(path)
    g, config, outputs, limits = demonstration()
    assert (request.graph, request.config, request.limits) == (g, config, limits)
    assert {value.name: output for value, output in request.outputs.items()} == {
        value.name: output for value, output in outputs.items()}
    assert vc.plan_request(path.read_text()) == demonstration_report


def test_one_and_two_threads_give_equal_reports():
    problem = demonstration()
    one, two = (vc.plan(*problem, threads=threads, explain=True) for threads in (1, 2))
    assert one == two
    assert one.why_not() == two.why_not()


@pytest.mark.parametrize("planner", [vc.plan, vc.plan_model])
def test_the_search_releases_the_gil(planner):
    # With a switch interval far beyond the search, this thread keeps the GIL
    # unless the search gives it up, so the counter advances during a search
    # only when the search runs without it. A few searches make sure that the
    # counting thread is scheduled during one of them, however busy the machine.
    count = 0
    counting = threading.Event()
    done = threading.Event()

    def counter():
        nonlocal count
        while not done.is_set():
            count += 1
            counting.set()
            time.sleep(0)

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        counting.wait()
        sys.setswitchinterval(1000)
        problem = small_problem()
        advanced = []
        for _ in range(5):
            before = count
            planner(*problem)
            advanced.append(count - before)
            if advanced[-1]:
                break
    finally:
        sys.setswitchinterval(interval)
        done.set()
        thread.join()
    assert advanced[-1] > 0, advanced


def test_observer_receives_every_decision_on_the_calling_thread():
    events, threads = [], set()

    def observer(event):
        events.append(event)
        threads.add(threading.get_ident())

    report = vc.plan(*small_problem(), observer=observer)
    kinds = [event.kind for event in events]  # the events outlive the search
    assert {"PlanTried", "Pruned", "OutputDelivered", "FusionOffered"} <= set(kinds)
    assert threads == {threading.get_ident()}
    assert kinds.count("PlanTried") == report.expanded


def test_an_observer_that_raises_fails_the_call():
    def observer(event):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        vc.plan(*small_problem(), observer=observer)


def test_report_reads_like_the_library(demonstration_report):
    report = demonstration_report
    best = report.candidates[0]
    assert report.to_dot() == report.to_dot(best) == best.to_dot()
    assert best.to_dot().startswith("digraph optimistic_mid")
    reference = report.reference()
    assert reference is None or not reference.assumptions
    for opportunity in report.opportunities():
        assert opportunity.assumptions
        assert opportunity.cycles.optimistic < reference.cycles.conservative
    operations = sorted({number for step in best.steps for number in step.operations})
    assert operations == list(range(demonstration()[0].operation_count))
    for step in best.steps:
        inputs, outputs = step.types
        assert [t for _, t in (best.values[i] for i in step.inputs)] == inputs
        assert (step.plan is not None) == (step.kind == "Operator")


def test_named_layouts_take_their_parameters_by_position_or_by_name():
    by_position = vc.Layout.amp_output_grid(32, 8, 2, 4, True)
    by_name = vc.Layout.amp_output_grid(column_major=True, block=32, tiles=8, row_partitions=2, column_partitions=4)
    assert by_position == by_name
    assert by_position != vc.Layout.amp_output_grid(32, 8, 2, 4, False)
    assert "amp_output_grid(block, tiles, row_partitions, column_partitions, column_major)" in vc.Layout.amp_output_grid.__doc__
