"""TimeUtil, PriceUtil and ProgressTimer: overloads by argument type, defaults, the instance-only
methods and their tuples."""

import pytest

import _tavrin_analyser as ta

TU = ta.TimeUtil


def test_next_and_prev_date_pick_their_form_by_argument_type():
    assert TU.next_date("20240102") == "20240103"
    assert TU.next_date(20240102) == 20240103
    assert TU.prev_date("20240301") == "20240229"
    assert TU.prev_date(20240301) == 20240229
    assert TU.next_date(20240102, 30) == 20240201
    assert TU.prev_date(iDate=20240102, offset=2) == 20231231
    assert TU.next_date(sDate="20231231") == "20240101"
    with pytest.raises(TypeError):
        TU.next_date(20240102.0)
    with pytest.raises(TypeError):
        TU.next_date(2**31)


def test_last_date_defaults_to_the_day_itself():
    assert TU.last_date(20240214) == 20240214
    assert TU.last_date(20240214, "D") == 20240214
    assert TU.last_date(20240214, "M") == 20240229
    assert TU.last_date(20240214, "X") == -1
    for bad in ("", "MM"):
        with pytest.raises(ValueError):
            TU.last_date(20240214, bad)


def test_get_section_from_ms_needs_an_instance():
    with pytest.raises(TypeError):
        TU.get_section_from_ms(0)
    date, time, millis, ok = TU().get_section_from_ms(ms=1704159000123)
    # 2024-01-02 01:30:00.123 UTC is 09:30:00.123 in market time (UTC+8), whatever the zone.
    assert (date, time, millis, ok) == ("20240102", "093000", "123", True)


def test_get_match_period_days_needs_an_instance_and_returns_selection_and_code():
    util = TU()
    assert util.get_match_period_days([], ("M", 1)) == ([], 0)
    days = [20240102, 20240103, 20240201, 20240202]
    assert util.get_match_period_days(days, ("M", 1)) == ([20240102, 20240201], 0)
    assert util.get_match_period_days(days, ("M", -1)) == ([20240103, 20240202], 0)
    assert util.get_match_period_days(days, ("X", 1)) == ([], -1)
    assert util.get_match_period_days(days, ("M", 0)) == ([], -1)
    with pytest.raises(TypeError):
        TU.get_match_period_days(days, ("M", 1))
    with pytest.raises(TypeError):
        util.get_match_period_days(dates=days, period=("M", 1))


def test_texts_and_instants():
    assert TU.date_to_ms("20240102") == 1704124800000  # midnight UTC+8
    assert TU.date_to_second("2024-01-02") == 1704124800
    assert TU.ms_to_time_string(1704159000123) == "20240102-093000-123"
    assert TU.time_string_to_ms("20240102-093000-123") == 1704159000123
    assert TU.time_string_to_ms(timeStr="bad") == 0
    assert TU.get_date_from_ms(1704159000123) == "20240102"
    assert TU.get_time_from_ms(1704159000123) == "093000"
    assert TU.seconds_to_date_int(1704159000) == 20240102
    assert TU.seconds_to_date_string(seconds=1704159000) == "20240102"
    assert TU.ms_to_now_seconds(1704159000123) == 9 * 3600 + 30 * 60
    assert TU.ms_to_now_ms(1704159000123) == 1704124800000
    assert TU.time_to_day_sec(9, min=30) == 9 * 3600 + 30 * 60
    assert 0 <= TU.now_day_seconds() < 86400
    assert TU.get_next_abs_clock_ms(clockSec=0) > 0
    assert (TU.next_month("202312"), TU.prev_month(sMonth="202401")) == ("202401", "202312")
    assert (TU.next_year("2023"), TU.prev_year("2024")) == ("2024", "2023")
    assert TU.date_to("20240215", "M") == 2
    assert (TU.date_to_year("20240215"), TU.date_to_month("20240215")) == (2024, 2)
    assert (TU.date_to_season("20240515"), TU.date_to_half_year("20240715")) == (2, 2)
    assert TU.date_to_weekday("20240102") == 2
    assert TU.date_to_week("20240102") == 1


def test_price_util_equal_with_two_and_three_numbers():
    PU = ta.PriceUtil
    assert PU.equal(1.0, 1.0000005)
    assert not PU.equal(1.0, 1.00001)
    assert PU.equal(1.0, 1.00001, 0.001)
    assert not PU.equal(1.0, 1.0000005, 1e-9)
    assert PU.equal(x=1, y=1, epsilon=0.5)
    assert PU.greater_than(2, 1) and PU.less_than(1, 2)
    assert PU.equal_greater_than(1, 1) and PU.equal_less_than(1, 1)
    assert [PU.compare(1, 1), PU.compare(2, 1), PU.compare(1, 2)] == [0, 1, -1]
    assert PU.valid_price(price=0.01) and not PU.valid_price(0)
    assert PU.is_zero(1e-7) and not PU.is_zero(1e-5)
    assert PU.same_side(1, 2) and PU.same_side(0, -1) and not PU.same_side(-1, 1)
    assert not hasattr(PU, "_EPSILON")
    with pytest.raises(TypeError):
        PU.equal("1", 1)


def test_progress_timer():
    timer = ta.ProgressTimer()
    assert timer.elapse() >= 0
    started = timer.start()
    assert started > 1_600_000_000_000
    assert timer.elapse() >= 0


def test_a_library_logic_error_is_a_runtime_error():
    # The library raises std::out_of_range for a text too short to hold a month.
    with pytest.raises(RuntimeError):
        TU.date_to_month("12")
