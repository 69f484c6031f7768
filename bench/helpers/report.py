"""Turns the measured runs into markdown tables: medians, ratios, goals."""

import math
import statistics


def median(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else float("nan")


def fmt(value, unit=""):
    if value is None or math.isnan(value):
        return "n/a"
    if abs(value) >= 100:
        text = f"{value:,.0f}"
    elif abs(value) >= 10:
        text = f"{value:,.1f}"
    elif abs(value) >= 0.1:
        text = f"{value:.2f}"
    else:
        text = f"{value:.3f}"
    return text + unit


def ratio(a, b):
    if a is None or b is None or math.isnan(a) or math.isnan(b) or b == 0:
        return float("nan")
    return a / b


def fmt_ratio(r):
    if math.isnan(r):
        return "n/a"
    if r >= 10:
        return f"{r:,.0f}×"
    if r >= 0.1:
        return f"{r:.2f}×"
    return f"{r:.4f}×"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def comparison_table(first_column, row_labels, servers, value_of, unit="", reference="ovt"):
    """Rows of medians per server; every other server's cell carries
    reference ÷ that server."""
    header = [first_column] + [s.title for s in servers]
    rows = []
    for label in row_labels:
        ref = value_of(label, reference)
        row = [label]
        for s in servers:
            v = value_of(label, s.key)
            if s.key == reference:
                row.append(f"**{fmt(v, unit)}**")
            else:
                row.append(f"{fmt(v, unit)} ({fmt_ratio(ratio(ref, v))})")
        rows.append(row)
    return table(header, rows)


def verdict(measured, required, higher_is_better=True):
    if math.isnan(measured):
        return "not measured"
    if higher_is_better:
        if measured >= required:
            return "met"
        return f"not met: {fmt_ratio(measured)} of the {fmt_ratio(required)} asked " \
               f"({(1 - measured / required) * 100:.1f} % short; needs {required / measured:,.2f}× more)"
    if measured <= required:
        return "met"
    return f"not met: {fmt(measured)} against at most {fmt(required)} " \
           f"({(measured / required - 1) * 100:.0f} % over)"


def spread(values, formatter=None):
    """The median with the range of the values: "1.23 (1.10–1.31)"."""
    formatter = formatter or fmt
    values = [v for v in values if v is not None and not math.isnan(v)]
    if not values:
        return "n/a"
    middle = formatter(median(values))
    if len(values) == 1:
        return middle
    return f"{middle} ({formatter(min(values))}–{formatter(max(values))})"


def held_or_short(measured, required, higher_is_better=True):
    """"held", or how far the median is from the goal."""
    if math.isnan(measured):
        return "not measured"
    if higher_is_better:
        if measured >= required:
            return "held"
        return f"short by {(1 - measured / required) * 100:.1f} % (needs {required / measured:.2f}× more)"
    if measured <= required:
        return "held"
    return f"short: {(measured / required - 1) * 100:.1f} % over the limit"
