"""The strategy callbacks' dispatch to Python overrides once a class's override has been found and
is called without the full lookup: every later change the full lookup would see is still seen.
Each case calls the callback through the native virtual call, several times, so that later calls
take the remembered path."""

import gc
import weakref

import pytest

import _tavrin_analyser as ta

SA = ta.StrategyAnalyzer


def call_on_bar(analyzer, times=3):
    for _ in range(times):
        SA.on_bar(analyzer, None, ta.Bar())


def recorder(calls, tag):
    def on_bar(self, sApi, bar):
        calls.append(tag)
    return on_bar


def replace_on_the_class(cls, instance, calls):
    cls.on_bar = recorder(calls, "replaced")


def replace_on_the_base(cls, instance, calls):
    cls.__bases__[0].on_bar = recorder(calls, "replaced")


def delete_from_the_base(cls, instance, calls):
    del cls.__bases__[0].on_bar  # the grand base's override shows through


def shadow_on_the_instance(cls, instance, calls):
    instance.on_bar = lambda sApi, bar: calls.append("replaced")


def change_the_class_of_the_instance(cls, instance, calls):
    instance.__class__ = type("Other", (cls,), {"on_bar": recorder(calls, "replaced")})


CHANGES = [replace_on_the_class, replace_on_the_base, delete_from_the_base, shadow_on_the_instance,
           change_the_class_of_the_instance]


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_a_change_after_the_override_was_remembered_is_seen(change):
    calls = []
    Grand = type("Grand", (SA,), {"on_bar": recorder(calls, "replaced")})
    Base = type("Base", (Grand,), {"on_bar": recorder(calls, "original")})
    Derived = type("Derived", (Base,), {})
    analyzer = Derived()
    call_on_bar(analyzer)
    change(Derived, analyzer, calls)
    call_on_bar(analyzer)
    assert calls == ["original"] * 3 + ["replaced"] * 3


def test_instances_of_two_classes_in_turn_reach_their_own_override():
    calls = []
    first = type("First", (SA,), {"on_bar": recorder(calls, "first")})()
    second = type("Second", (SA,), {"on_bar": recorder(calls, "second")})()
    for _ in range(3):
        call_on_bar(first, 1)
        call_on_bar(second, 1)
    assert calls == ["first", "second"] * 3


def test_each_instance_is_its_own_receiver():
    class Named(SA):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def on_handle_data(self, sApi, timeExch):
            SEEN.append((self.name, timeExch))

    SEEN = []
    for name, stamp in [("a", 1), ("b", 2), ("a", 3)]:
        SA.on_handle_data(Named(name), None, stamp)
    assert SEEN == [("a", 1), ("b", 2), ("a", 3)]


def test_super_runs_the_default_once_on_every_call(capfd):
    class Counting(SA):
        calls = 0

        def on_bar(self, sApi, bar):
            type(self).calls += 1
            super().on_bar(sApi, bar)

    call_on_bar(Counting())
    assert Counting.calls == 3
    assert capfd.readouterr().out == "multi on bar do nothing\n" * 3


def test_a_builtin_on_an_instance_makes_the_class_a_miss_as_the_full_lookup_does(capfd):
    calls = []
    Cls = type("Cls", (SA,), {"on_bar": recorder(calls, "override")})
    call_on_bar(Cls())
    shadowed = Cls()
    shadowed.on_bar = print
    call_on_bar(shadowed, 1)
    call_on_bar(Cls())
    assert calls == ["override"] * 3
    assert capfd.readouterr().out == "multi on bar do nothing\n" * 4


def test_an_exception_of_a_remembered_override_comes_out_as_itself():
    error = ValueError("bad bar")

    class Raising(SA):
        def on_bar(self, sApi, bar):
            raise error

    analyzer = Raising()
    for _ in range(3):
        with pytest.raises(ValueError) as caught:
            SA.on_bar(analyzer, None, ta.Bar())
        assert caught.value is error


def test_every_call_receives_a_new_copy_of_the_record():
    received = []

    class Keeping(SA):
        def on_bar(self, sApi, bar):
            received.append(bar)

    sent = ta.Bar()
    sent.symbol = "600000.SH"
    analyzer = Keeping()
    for _ in range(3):
        SA.on_bar(analyzer, None, sent)
    assert len({id(bar) for bar in received}) == 3 and all(bar is not sent for bar in received)
    received[0].symbol = "changed"
    assert [bar.symbol for bar in received] == ["changed", "600000.SH", "600000.SH"]


def test_a_remembered_class_does_not_keep_its_instances_alive():
    class Remembered(SA):
        def on_bar(self, sApi, bar):
            pass

    analyzer = Remembered()
    call_on_bar(analyzer)
    gone = weakref.ref(analyzer)
    del analyzer
    gc.collect()
    assert gone() is None


def keep_by_next_registration(api):
    SAPI.reg_analyzer(api, ta.StrategyAnalyzer())


def keep_by_exit(api):
    SAPI.exit(api)


def keep_by_release(api):
    ta.release()


SAPI = ta.StrategyApi
ENDS = [keep_by_next_registration, keep_by_exit, keep_by_release]


class Registering(SAPI):
    def reg_analyzer(self, analyzer):
        pass

    def exit(self):
        pass


@pytest.mark.parametrize("end", ENDS, ids=[e.__name__ for e in ENDS])
def test_the_registered_analyzer_is_kept_until(end):
    api = Registering()
    analyzer = ta.StrategyAnalyzer()
    gone = weakref.ref(analyzer)
    SAPI.reg_analyzer(api, analyzer)
    del analyzer
    gc.collect()
    assert gone() is not None
    end(api)
    gc.collect()
    assert gone() is None


def test_an_override_replacing_itself_finishes_and_the_next_call_takes_the_new_one():
    calls = []

    class Replacing(SA):
        def on_bar(self, sApi, bar):
            if calls:  # the second call, through the remembered override
                type(self).on_bar = recorder(calls, "new")
                gc.collect()
            calls.append("old")

    analyzer = Replacing()
    call_on_bar(analyzer)
    assert calls == ["old", "old", "new"]
