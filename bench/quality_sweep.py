#!/usr/bin/env python3
"""Identifications per setting: kestrum over a grid of its settings on real runs, against X!Tandem.

The data, made by prepare-peer-data.sh from Debian's openms-doc examples: four LTQ Orbitrap runs
with ion-trap CID fragments. BSA1, BSA2 and BSA3 (1120, 1166 and 850 spectra of a protein
standard mix) are searched against target_decoy.fasta (9,439 proteins and their reversed copies,
accessions ending "_rev") at 10 ppm; the E. coli run (139 spectra) against
ecoli_target_decoy.fasta (4,136 E. coli K-12 proteins and their reversed copies, accessions
starting "rev_") at 20 ppm. Each cell of the grid is one kestrum run of one setting on one run at
one fragment tolerance; it counts the target PSMs at 1% FDR (and at 5%):

- a PSM is the rank-1 hit of a spectrum: every hit with the spectrum's best score (kestrum: the
  smallest distance; X!Tandem: the smallest expect value). A spectrum is a target PSM when each
  of those tied sequences occurs in a target protein, a decoy PSM when any occurs only in decoys
  (so neither the order of tied hits nor how the hits of one sequence are split over proteins
  decides for the target);
- the PSMs are sorted by score and cut only between distinct scores (equal scores are taken
  together); at each cut FDR = decoys / targets; the count is the most targets at a cut with
  FDR <= 1%. With fewer than 100 targets that admits no decoy: the count is the number of
  targets that score better than the best decoy, so one decoy near the top moves it by several.

X!Tandem searches every run at every tolerance twice: with the comparison's input of
prepare-peer-data.sh, and with that input less the three values it sets where X!Tandem has
built-in ones (X!Tandem's defaults). The demo's scoring is chosen on BSA1 and E. coli only: a
mode 8 setting's score is, at its best tolerance, the smaller over the two runs of its PSMs over
X!Tandem's best count on that run (the best tolerance of the better of its two inputs), which
puts the runs on one scale without rewarding a tolerance where X!Tandem happens to do badly.
BSA2 and BSA3 are held out: they check the choice and choose nothing.

The index is built once per index configuration and database (the settings it depends on,
INDEX_KEYS) and every cell searches it with createOrSearch=0. Runs go in parallel processes with
few threads each: most of a run is loading the database, which is serial.

Usage: quality_sweep.py [--build DIR] [--data DIR] [--jobs N] [--table FILE] [--prepare SCRIPT]
"""

import argparse
import concurrent.futures
import datetime
import math
import os
import re
import shutil
import subprocess
import sys
import time
import typing
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Makes the peer data and installs the peers from Debian (see --prepare); make bench-peers uses
# it too.
PREPARE = os.path.join(ROOT, "bench", "peers", "prepare-peer-data.sh")
TOLERANCES = ("0.3", "0.4", "0.5", "0.6")
FDRS = (0.01, 0.05)


class cRun(typing.NamedTuple):
    name: str
    mgf: str        # in the data folder
    fasta: str      # in the data folder
    ppm: str        # precursor tolerance
    chooses: bool   # the demo's settings are chosen on it (else held out)


RUNS = (
    cRun("BSA1", "BSA1.mgf", "target_decoy.fasta", "10", True),
    cRun("E. coli", "Ecoli.mgf", "ecoli_target_decoy.fasta", "20", True),
    cRun("BSA2", "BSA2.mgf", "target_decoy.fasta", "10", False),
    cRun("BSA3", "BSA3.mgf", "target_decoy.fasta", "10", False),
)
# X!Tandem's input of prepare-peer-data.sh sets these where X!Tandem has built-in values; its
# "defaults" runs leave them out.
TANDEM_DEFAULTED = ("protein, quick acetyl", "protein, quick pyrolidone", "spectrum, dynamic range")
# What a row of the grid varies besides the tolerance: the demo's values of these are its
# scoring.
SCORING_KEYS = (
    "secondaryDistanceType", "secondaryDistanceWeight", "indexOfRoot", "enabledHPmatch",
    "powPrecision", "ionTypes", "peakSelectionHeuristic", "maxQueryPeaks", "peaksInWindow",
    "peakSelectionWindow", "minPeaks", "minPeakMass", "maxPeakMass",
)

# The comparison's search: trypsin, one missed cleavage, fixed carbamidomethyl C, the run's
# precursor tolerance, b and y ions (as the X!Tandem input of prepare-peer-data.sh), scored by the
# precursor-mass filter (mode 8: every peptide of the precursor window is scored, so each count
# measures the scoring settings and not the index). Every hit is kept (finalRank far above any
# distance): the FDR cut does the selection.
BASE = {
    "programMode": "8",
    "createOrSearch": "0",
    "precursorfilterFileName": "index",
    "sequentialFileName": "index",
    "sequentialBlockSize": "65536",
    "cacheSize": "64",
    "numberOfSpectraLoaded": "0",
    "enzyme": "0",
    "missedCleavageSites": "1",
    "afterFirstMethionineInProtein": "0",
    "pepMinMass": "500",
    "pepMaxMass": "4000",
    "minPeptideLength": "5",
    "maxPeptideLength": "40",
    "fixedPTMs": "C(Carbamidomethyl)57.021464",
    "variablePTMs": "",
    "maxVariableModificationsPerSpectrum": "0",
    "queryPhasePTMsEnabled": "0",
    "rerankingPhasePTMsEnabled": "0",
    "massErrorTolerance": "0.4",
    "precursorUnits": "0",
    "precursorMassTolerance": "10",
    "peakSelectionHeuristic": "0",
    "maxQueryPeaks": "100",
    "peaksInWindow": "10",
    "peakSelectionWindow": "100",
    "minPeaks": "10",
    "minPeakMass": "100",
    "maxPeakMass": "2000",
    "ionTypes": "2",
    "distanceType": "1",
    "distanceWeight": "0.5",
    "distanceModifier": "0",
    "secondaryDistanceType": "1",
    "secondaryDistanceWeight": "0.5",
    "powPrecision": "100",
    "indexOfRoot": "1",
    "enabledHPmatch": "0",
    "queryType": "1",
    "kNN": "20",
    "numOfUsedkNN": "20",
    "finalRank": "1000",
    "bestPeptides": "5",
    "reportPeptides": "5",
    "enableClustering": "0",
    "singlePeptides": "0",
    "proteinScore": "0",
    "limit": "1",
    "coverage": "0",
    "xproteinScore": "0",
    "xlimit": "1",
    "xcoverage": "0",
    "generateHTMLReport": "0",
    "overwriteReports": "1",
    "generateMoreIdXMLFiles": "0",
    "validationMode": "0",
}

# What an index is built from, or what a search-only run may check it against (the distance and
# its parameters): a run that changes none of these searches an index built before.
INDEX_KEYS = (
    "programMode", "fastaSrc", "enzyme", "missedCleavageSites", "afterFirstMethionineInProtein",
    "pepMinMass", "pepMaxMass", "minPeptideLength", "maxPeptideLength", "fixedPTMs",
    "distanceType", "distanceWeight", "distanceModifier", "indexOfRoot", "powPrecision",
    "sequentialBlockSize", "sequentialFileName", "precursorfilterFileName",
)

DISTANCES = {"0": "Hausdorff", "1": "angle", "2": "Hausdorff+precursor", "3": "angle+precursor",
             "4": "hyperscore", "5": "hyperscore+precursor", "6": "shared peaks"}
IONS = {"0": "y", "1": "b", "2": "b y", "3": "a", "4": "y b a", "7": "y++", "8": "y b y++"}


def peaks(heuristic, top=None, per_window=None, window=None):
    """Settings and label of a peak selection (peakSelectionHeuristic 0, 1 or 2)."""
    s = {"peakSelectionHeuristic": str(heuristic)}
    if heuristic == 0:
        s["maxQueryPeaks"] = str(top)
        return s, f"top {top}"
    s["peaksInWindow"], s["peakSelectionWindow"] = str(per_window), str(window)
    if heuristic == 1:
        return s, f"{per_window} per {window} Th"
    s["maxQueryPeaks"] = str(top)
    return s, f"{per_window} per {window} Th, top {top}"


def scoring(distance, weight=None, root=None, match=None):
    """Settings and label of the scoring distance of mode 8 (the secondary distance)."""
    s = {"secondaryDistanceType": distance}
    label = DISTANCES[distance]
    if weight is not None:
        s["secondaryDistanceWeight"] = weight
        label += f" w {weight}"
    if root is not None:
        s["indexOfRoot"], s["enabledHPmatch"] = root, match
        label += f" root {root}{', match' if match == '1' else ''}"
    return s, label


PEAK_SELECTIONS = [
    peaks(0, top=25), peaks(0, top=50), peaks(0, top=100), peaks(0, top=200),
    peaks(1, per_window=3, window=100), peaks(1, per_window=5, window=100),
    peaks(1, per_window=8, window=100), peaks(1, per_window=10, window=100),
    peaks(1, per_window=12, window=100), peaks(1, per_window=15, window=100),
    peaks(1, per_window=5, window=50), peaks(1, per_window=20, window=200),
    peaks(2, top=50, per_window=10, window=100),
]
WINDOW = peaks(1, per_window=10, window=100)
ANGLE, HYPERSCORE, SHARED = scoring("1"), scoring("4"), scoring("6")
HAUSDORFF, HAUSDORFF_8 = scoring("0"), scoring("0", root="8", match="1")


def describe(settings):
    """Label of a scoring (SCORING_KEYS over BASE)."""
    s = {**BASE, **settings}
    d = s["secondaryDistanceType"]
    _, label = scoring(d, weight=s["secondaryDistanceWeight"] if d in ("2", "3", "5") else None,
                       root=s["indexOfRoot"] if d in ("0", "2") else None,
                       match=s["enabledHPmatch"])
    heuristic = int(s["peakSelectionHeuristic"])
    _, selection = peaks(heuristic, top=s["maxQueryPeaks"], per_window=s["peaksInWindow"],
                         window=s["peakSelectionWindow"])
    label += f", ions {IONS[s['ionTypes']]}, {selection}"
    if (s["minPeakMass"], s["maxPeakMass"]) != (BASE["minPeakMass"], BASE["maxPeakMass"]):
        label += f", {s['minPeakMass']} to {s['maxPeakMass']} m/z"
    return label


def grid(chosen):
    """Sections of (title, [(label, settings over BASE)]); each row runs on every run at every
    TOLERANCES. chosen: the demo's scoring (SCORING_KEYS)."""
    chosen = (chosen, "demo's scoring")
    note = f"demo's scoring: {describe(chosen[0])}"
    sections = []

    rows = []
    for ds, dl in (ANGLE, HYPERSCORE, SHARED, HAUSDORFF, HAUSDORFF_8):
        for ps, pl in PEAK_SELECTIONS:
            rows.append((f"{dl}, {pl}", {**ds, **ps}))
    sections.append(("Scoring distance (secondaryDistanceType) x peak selection "
                     "(peakSelectionHeuristic and its counts)", rows))

    rows = []
    for (ds, dl), ions in [((d, l), i) for d, l in (ANGLE, HAUSDORFF_8) for i in IONS] + \
            [((d, l), i) for d, l in (HYPERSCORE, SHARED) for i in ("2", "0", "8")]:
        rows.append((f"{dl}, ions {IONS[ions]}", {**ds, **WINDOW[0], "ionTypes": ions}))
    for ps, pl in (peaks(0, top=50), peaks(0, top=100), peaks(1, per_window=5, window=100),
                   peaks(1, per_window=8, window=100), peaks(1, per_window=12, window=100)):
        rows.append((f"{ANGLE[1]}, ions {IONS['8']}, {pl}", {**ANGLE[0], **ps, "ionTypes": "8"}))
    sections.append((f"Ion types (ionTypes), {WINDOW[1]} unless given", rows))

    rows = []
    for root in ("4", "8", "16"):
        ds, dl = scoring("0", root=root, match="1")
        for ps, pl in [peaks(1, per_window=k, window=100) for k in (6, 8, 10, 12, 15)] + \
                [peaks(1, per_window=5, window=50), peaks(1, per_window=20, window=200),
                 peaks(0, top=50), peaks(0, top=100)]:
            rows.append((f"{dl}, {pl}", {**ds, **ps, "ionTypes": "8"}))
    sections.append((f"Hausdorff with y, b and y++ ions (ionTypes 8): indexOfRoot x peak "
                     "selection", rows))

    rows = []
    for ds, dl in ((ANGLE[0], f"{ANGLE[1]}, {WINDOW[1]}"),
                   (HYPERSCORE[0], f"{HYPERSCORE[1]}, {WINDOW[1]}"),
                   ({**HAUSDORFF_8[0], **WINDOW[0]}, f"{HAUSDORFF_8[1]}, {WINDOW[1]}"), chosen):
        for low, high in (("100", "2000"), ("150", "2000"), ("200", "2000"), ("100", "800"),
                          ("200", "800")):
            rows.append((f"{dl}, {low} to {high} m/z",
                         {**WINDOW[0], **ds, "minPeakMass": low, "maxPeakMass": high}))
    sections.append((f"Peak m/z range (minPeakMass, maxPeakMass)\n({note})", rows))

    rows = []
    for root in ("1", "2", "4", "8", "16"):
        for match in ("0", "1"):
            ds, dl = scoring("0", root=root, match=match)
            rows.append((dl, {**ds, **WINDOW[0]}))
    for precision in ("0", "1000"):
        rows.append((f"{HAUSDORFF_8[1]}, powPrecision {precision}",
                     {**HAUSDORFF_8[0], **WINDOW[0], "powPrecision": precision}))
    sections.append((f"Hausdorff: indexOfRoot, enabledHPmatch, powPrecision (100 unless "
                     f"given), {WINDOW[1]}", rows))

    rows = []
    for d in ("3", "5", "2"):
        for w in ("0", "0.5", "1"):
            ds, dl = scoring(d, weight=w)
            rows.append((dl, {**ds, **WINDOW[0]}))
    sections.append((f"With the precursor term (secondaryDistanceWeight), {WINDOW[1]}", rows))

    rows = []
    for k, used in (("1", "1"), ("100", "100")):
        rows.append((f"mode 8, hyperscore, kNN {k}, numOfUsedkNN {used}",
                     {**HYPERSCORE[0], **WINDOW[0], "kNN": k, "numOfUsedkNN": used}))
    for k, used in (("1", "1"), ("20", "20")):
        rows.append((f"mode 0, {chosen[1]} as index and rescoring distance, kNN {k}",
                     {**chosen[0], "programMode": "0",
                      "distanceType": chosen[0]["secondaryDistanceType"],
                      "distanceWeight": chosen[0]["secondaryDistanceWeight"], "kNN": k,
                      "numOfUsedkNN": used}))
    for primary, settings in (("4", (("1", "1"), ("20", "20"))),
                              ("6", (("1", "1"), ("20", "20"))),
                              ("1", (("1", "1"), ("5", "5"), ("20", "20"), ("20", "5"),
                                     ("100", "100"))),
                              ("0", (("1", "1"), ("5", "5"), ("20", "20"), ("20", "5"),
                                     ("100", "100")))):
        for k, used in settings:
            for refine in ("0", "1"):
                rows.append((f"index {DISTANCES[primary]}, kNN {k}, numOfUsedkNN {used}, "
                             f"refinement {'on' if refine == '0' else 'off'}",
                             {**HYPERSCORE[0], **WINDOW[0], "programMode": "0",
                              "distanceType": primary, "kNN": k, "numOfUsedkNN": used,
                              "singlePeptides": refine}))
    sections.append(("kNN, numOfUsedkNN; mode 0 (sequential file): candidates by the index "
                     "distance (distanceType),\nrescored by the hyperscore with "
                     f"{WINDOW[1]} unless given ({note})", rows))
    return sections


# ---------------------------------------------------------------------------------------------
# Counting

def fdr_cut(psms, fdr):
    """(targets, score) at the loosest cut of (score, is_decoy) PSMs whose decoys / targets is
    at most fdr: smaller scores better, equal scores on the same side of every cut."""
    psms = sorted(psms)
    best = targets = decoys = 0
    cut = None
    i = 0
    while i < len(psms):
        j = i
        while j < len(psms) and psms[j][0] == psms[i][0]:
            decoys += psms[j][1]
            targets += not psms[j][1]
            j += 1
        if targets and decoys <= fdr * targets:
            best, cut = targets, psms[i][0]
        i = j
    return best, cut


def is_decoy(accession):
    """Decoy accessions: BSA's database appends _rev, the E. coli one prefixes rev_."""
    return accession.endswith("_rev") or accession.startswith("rev_")


def psm(score_hits):
    """(score, is_decoy) of a spectrum from its (score, sequence, [accessions]) hits, or None."""
    if not score_hits:
        return None
    best = min(h[0] for h in score_hits)
    if math.isnan(best):
        return None
    target = {}
    for score, sequence, accessions in score_hits:
        if score == best:
            in_target = any(not is_decoy(a) for a in accessions)
            target[sequence] = target.get(sequence, False) or in_target
    return best, not all(target.values())


def kestrum_psms(idxml):
    """The PSMs of a kestrum idXML file. A peptide that several proteins share is one hit with
    several protein_refs or one hit per protein: psm() merges the hits of a sequence either way."""
    root = ET.parse(idxml).getroot()
    accession = {p.get("id"): p.get("accession") for p in root.iter("ProteinHit")}
    out = []
    for identification in root.iter("PeptideIdentification"):
        hits = [(float(h.get("score")), h.get("sequence"),
                 [accession[r] for r in (h.get("protein_refs") or "").split()])
                for h in identification.iter("PeptideHit")]
        p = psm(hits)
        if p is not None:
            out.append(p)
    return out


def tandem_psms(output):
    out = []
    for group in ET.parse(output).getroot().iter("group"):
        if group.get("type") != "model":
            continue
        hits = []
        for protein in group.iter("protein"):
            accession = (protein.get("label") or "").split(" ")[0]
            for domain in protein.iter("domain"):
                hits.append((float(domain.get("expect")), domain.get("seq"), [accession]))
        p = psm(hits)
        if p is not None:
            out.append(p)
    return out


# ---------------------------------------------------------------------------------------------
# Runs

def write_settings(path, settings):
    with open(path, "w") as f:
        for key, value in settings.items():
            f.write(f"{key}={value}\n")


def read_settings(path):
    """key=value lines of a settings file, later lines winning ('#' starts a comment)."""
    settings = {}
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def run(program, settings_path, threads, cwd):
    result = subprocess.run([program, settings_path, str(threads)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        lines = result.stdout.strip().splitlines()
        raise RuntimeError(f"{settings_path}: exit {result.returncode}: "
                           f"{lines[-1] if lines else ''}")


class cSweep:
    def __init__(self, program, data, work, jobs, threads):
        self.program, self.data, self.work = program, data, work
        self.jobs, self.threads = jobs, threads
        self.indexes = {}  # index key -> index folder
        # X!Tandem's taxonomy file of each database, written once: X!Tandem runs read them at once.
        self.taxonomies = {}
        for fasta in sorted({run.fasta for run in RUNS}):
            self.taxonomies[fasta] = os.path.join(work, f"taxonomy-{fasta}.xml")
            with open(self.taxonomies[fasta], "w") as f:
                f.write('<?xml version="1.0"?>\n<bioml label="x! taxon-to-file matching list">\n'
                        f'  <taxon label="db"><file format="peptide" URL="{self.path(fasta)}" />'
                        '</taxon>\n</bioml>\n')
        self.tandem_input = open(self.path("tandem-BSA1-1.xml")).read()

    @staticmethod
    def inputs(settings, run, tolerance):
        """The settings of one cell: a row's settings searching one run at one tolerance."""
        return {**settings, "massErrorTolerance": tolerance,
                "precursorMassTolerance": run.ppm, "fastaSrc": run.fasta, "mgfFile": run.mgf}

    def path(self, name):
        return os.path.join(self.data, name)

    def index_for(self, settings):
        key = tuple(settings.get(k, "") for k in INDEX_KEYS)
        if key not in self.indexes:
            self.indexes[key] = os.path.join(self.work, f"index-{len(self.indexes)}")
        return key, self.indexes[key]

    def build(self, settings_list):
        """Builds every index the settings need, in parallel."""
        todo = {}
        for settings in settings_list:
            key, folder = self.index_for(settings)
            if folder not in todo:
                todo[folder] = settings
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futures = []
            for folder, settings in todo.items():
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                s = {**settings, "createOrSearch": "1", "indexDir": folder,
                     "fastaSrc": self.path(settings["fastaSrc"]),
                     "mgfFile": self.path(settings["mgfFile"]),
                     "simpleReportFile": os.path.join(folder, "build.txt")}
                path = os.path.join(folder, "build.settings")
                write_settings(path, s)
                futures.append(pool.submit(run, self.program, path, self.threads, folder))
            for f in futures:
                f.result()

    def search(self, name, settings, final_rank):
        """(targets, cut score) at each of FDRS of one search-only run, and its (targets,
        decoys) within final_rank."""
        _, folder = self.index_for(settings)
        rundir = os.path.join(self.work, "runs", name)
        os.makedirs(rundir, exist_ok=True)
        # The idXML is named after the MGF file and written to the index folder.
        mgf = os.path.join(rundir, f"{name}.mgf")
        if not os.path.lexists(mgf):
            os.symlink(self.path(settings["mgfFile"]), mgf)
        s = {**settings, "createOrSearch": "0", "indexDir": folder, "mgfFile": mgf,
             "fastaSrc": self.path(settings["fastaSrc"]),
             "simpleReportFile": os.path.join(rundir, "report.txt")}
        path = os.path.join(rundir, "search.settings")
        write_settings(path, s)
        run(self.program, path, self.threads, rundir)
        idxml = os.path.join(folder, f"{name}.IdXML")
        psms = kestrum_psms(idxml)
        os.remove(idxml)
        shutil.rmtree(rundir)
        within = [decoy for score, decoy in psms if score <= final_rank]
        return [fdr_cut(psms, fdr) for fdr in FDRS], (within.count(False), within.count(True))

    def tandem(self, run, tolerance, defaults, threads):
        """X!Tandem's (targets, cut score) at each of FDRS on one run at one fragment tolerance,
        with the comparison's input or with X!Tandem's defaults in place of TANDEM_DEFAULTED;
        and the version line it prints."""
        name = f"tandem-{run.mgf[:-4]}-{tolerance}-{'defaults' if defaults else 'input'}"
        output = os.path.join(self.work, f"{name}.out.xml")
        text = self.tandem_input
        for label, value in (("list path, taxonomy information", self.taxonomies[run.fasta]),
                             ("spectrum, path", self.path(run.mgf)), ("output, path", output),
                             ("spectrum, threads", str(threads)),
                             ("spectrum, fragment monoisotopic mass error", tolerance),
                             ("spectrum, parent monoisotopic mass error plus", run.ppm),
                             ("spectrum, parent monoisotopic mass error minus", run.ppm)):
            text = set_note(text, label, value)
        if defaults:
            for label in TANDEM_DEFAULTED:
                text = re.sub(rf'\n *<note type="input" label="{re.escape(label)}">[^<]*</note>',
                              "", text)
        path = os.path.join(self.work, f"{name}.xml")
        open(path, "w").write(text)
        printed = subprocess.run(["tandem", path], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
        version = next((l.strip() for l in printed.splitlines() if "TANDEM" in l), "X!Tandem")
        psms = tandem_psms(output)
        os.remove(output)
        return [fdr_cut(psms, fdr) for fdr in FDRS], version


def set_note(text, label, value):
    """The X!Tandem input text with the note of label set to value (it must be there)."""
    pattern = rf'(<note type="input" label="{re.escape(label)}">)[^<]*'
    if not re.search(pattern, text):
        raise RuntimeError(f"X!Tandem's input has no '{label}'")
    return re.sub(pattern, lambda m: m.group(1) + value, text)


def prepare_data(data, prepare):
    if not os.path.exists(prepare):
        sys.exit(f"{prepare} is not there to check or make the peer data ({data}).")
    if subprocess.run(["bash", prepare, "--check", data]).returncode == 0:
        return
    print(f"Preparing the peer data in {data} ...", flush=True)
    subprocess.run(["bash", prepare, data], check=True)


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + ("-dirty" if git("status", "--porcelain", "--untracked-files=no") else "")


# ---------------------------------------------------------------------------------------------
# The table

TANDEM_ROWS = ("X!Tandem, its defaults", "X!Tandem, the comparison's input")


def reference(tandem, run):
    """X!Tandem's best 1% FDR count on a run: its larger row's best tolerance."""
    return max(1, max(c[0][0][0] for cells in tandem[run.name].values() for c in cells))


def ratio(row, tandem):
    """(score, tolerance, tie-break) of a row by which the demo's settings are chosen: at each
    tolerance the smaller over the choosing runs of its 1% FDR count over reference(); the best
    tolerance, ties to the larger mean over those runs. row: {run name: {tolerance: cell}}."""
    best = (-1.0, None, -1.0)
    for t in TOLERANCES:
        shares = [row[r.name][t][0][0][0] / reference(tandem, r) for r in RUNS if r.chooses]
        best = max(best, (min(shares), t, sum(shares) / len(shares)), key=lambda b: (b[0], b[2]))
    return best


def table(sections, counts, tandem, demo, final_rank, header_lines):
    """The sweep's table: per row the 1% FDR counts on every run at every tolerance and the
    row's choice score; then the same grid at 5% FDR. X!Tandem, the cut distances and what the
    demo's finalRank admits beside the demo's row."""
    width = max(len(label) for label in [*TANDEM_ROWS, *(l for _, rows in sections
                                                         for l, _ in rows)]) + 1
    block = 4 * len(TOLERANCES) + 3
    runs_head = "".join(f"{r.name + (' (chooses)' if r.chooses else ' (held out)'):>{block}}"
                        for r in RUNS[:2])
    held_head = "".join(f"{r.name + ' (held out)':>{block}}" for r in RUNS[2:])
    tols = "   " + "".join(f"{t:>4}" for t in TOLERANCES)

    def head(with_ratio):
        score = f"{'worse run':>12}" if with_ratio else ""
        score2 = f"{'/X!Tandem':>12}" if with_ratio else ""
        return (" " * width + runs_head + score + held_head + "\n" +
                " " * width + tols * 2 + score2 + tols * (len(RUNS) - 2))

    def line(label, cells, fdr, score=None):
        numbers = ["   " + "".join(f"{cells[r.name][t][0][fdr][0]:>4}" for t in TOLERANCES)
                   for r in RUNS]
        middle = "" if score is None else (f"{score[0]:>7.2f} {score[1]}" if score[1] else " " * 12)
        return f"{label:<{width}}" + "".join(numbers[:2]) + middle + "".join(numbers[2:])

    lines = list(header_lines)
    for fdr, name in enumerate(("1%", "5%")):
        lines += ["", f"######## PSMs at {name} FDR"]
        i = 0
        for title, rows in sections:
            lines += ["", f"== {title}", head(fdr == 0)]
            for label, settings in rows:
                cells = counts[i]
                i += 1
                score = ratio(cells, tandem) if fdr == 0 else None
                if settings is not demo:
                    lines.append(line(label, cells, fdr, score))
                    continue
                for k, variant in enumerate(TANDEM_ROWS):
                    xt = {r: {t: tandem[r][t][k] for t in TOLERANCES} for r in tandem}
                    lines.append(line(variant, xt, fdr, (0, None) if fdr == 0 else None))
                lines.append(line(label, cells, fdr, score))
                own = demo["massErrorTolerance"]
                if fdr == 0 and own in TOLERANCES:
                    cuts = ", ".join(f"{r.name} {cells[r.name][own][0][0][1]:.4f}"
                                     if cells[r.name][own][0][0][1] is not None else
                                     f"{r.name} none" for r in RUNS)
                    lines.append(f"  its 1% FDR cut at its own {own} Da (distance): {cuts}")
                    kept = ", ".join(f"{r.name} {t}+{d} ({100 * d / max(1, t):.1f}%)"
                                     for r in RUNS for t, d in [cells[r.name][own][1]])
                    lines.append(f"  its finalRank {final_rank} keeps targets+decoys (FDR): "
                                 f"{kept}")
    return "".join(l.rstrip() + "\n" for l in "\n".join(lines).split("\n"))
def entries(path, prefix):
    with open(path) as f:
        return sum(line.startswith(prefix) for line in f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", help="peer data folder (default: <build>/peer-data, "
                        "prepared when missing)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="runs at once (default: one per core)")
    parser.add_argument("--table", default=os.path.join(ROOT, "bench", "quality_sweep.txt"),
                        help="where the table is written besides standard output")
    parser.add_argument("--prepare", default=PREPARE, help="the script that makes the peer data")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    program = os.path.join(build, "app", "kestrum")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not built: run 'make' first.")
    data = os.path.abspath(args.data or os.path.join(build, "peer-data"))
    prepare_data(data, args.prepare)
    work = os.path.join(build, "bench-quality")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    cores = os.cpu_count()
    jobs = max(1, min(args.jobs, cores))
    threads = max(1, cores // jobs)
    sweep = cSweep(program, data, work, jobs, threads)
    started = time.time()

    # Per run and tolerance, X!Tandem's cells in the order of TANDEM_ROWS.
    tandem = {r.name: {} for r in RUNS}
    for r in RUNS:
        for t in TOLERANCES:
            pair = []
            for defaults in (True, False):
                cuts, version = sweep.tandem(r, t, defaults, cores)
                pair.append((cuts, None))
            tandem[r.name][t] = pair

    # The demo's settings with every hit kept: the cut lines show where its finalRank belongs,
    # and what it keeps on every run.
    demo = read_settings(os.path.join(ROOT, "examples", "demo", "demo.settings"))
    demo_rank = demo["finalRank"]
    demo.update({"generateHTMLReport": "0", "overwriteReports": "1", "finalRank": "1000"})
    sections = [(f"{version} and the demo's settings (examples/demo/demo.settings, every hit "
                 "kept)", [("demo.settings", demo)])] + \
        grid({k: demo[k] for k in SCORING_KEYS})

    rows = [settings for _, section in sections for _, settings in section]
    cells = []  # (row, run name, tolerance, settings)
    for i, overrides in enumerate(rows):
        base = overrides if overrides is demo else {**BASE, **overrides}
        for r in RUNS:
            for t in TOLERANCES:
                cells.append((i, r.name, t, sweep.inputs(base, r, t)))
    sweep.build([c[3] for c in cells])
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda c: sweep.search(f"c{c[0]}", c[1][3],
                                                            float(demo_rank)),
                                enumerate(cells)))
    counts = [{r.name: {} for r in RUNS} for _ in rows]
    for (i, name, t, _), result in zip(cells, results):
        counts[i][name][t] = result
    elapsed = time.time() - started

    # The rows the demo's scoring may be taken from: mode 8, all of the window scored.
    ranked = sorted(((ratio(counts[i], tandem), label, i)
                     for i, (label, settings) in enumerate(
                         (l, s) for _, section in sections for l, s in section)
                     if settings is not demo and "programMode" not in settings),
                    key=lambda r: (-r[0][0], -r[0][2]))
    best = []
    for (score, t, _), label, i in ranked[:8]:
        figures = ", ".join(f"{r.name} {counts[i][r.name][t][0][0][0]}" for r in RUNS)
        best.append(f"  {score:.2f}  {label} at {t} Da: {figures}")

    def described(r):
        return (f"{r.name} ({entries(sweep.path(r.mgf), 'BEGIN IONS'):,} spectra; "
                f"{r.fasta}, {entries(sweep.path(r.fasta), '>'):,} entries; {r.ppm} ppm)")

    header = [
        "Identifications by setting (bench/quality_sweep.py): target PSMs at 1% and 5% FDR, "
        "rank-1 hit per spectrum, decoys",
        "counted, equal scores cut together. Below 100 targets 1% admits no decoy: one decoy "
        "moves a count by several.",
        "Runs: LTQ Orbitrap XL, ion-trap CID fragments; decoys are reversed proteins (_rev, rev_):",
        *(f"  {described(r)}" for r in RUNS),
        "Trypsin, 1 missed cleavage, fixed carbamidomethyl C. Unless a row says otherwise: mode 8 "
        "(every peptide of the",
        "precursor window scored), b and y ions, peaks 100 to 2000 m/z. Columns: fragment "
        "tolerance (massErrorTolerance, Da).",
        "X!Tandem on the same runs, tolerances and digestion: the comparison's input of "
        "prepare-peer-data.sh, and its",
        f"defaults: that input without {', '.join(repr(l) for l in TANDEM_DEFAULTED)}.",
        "worse run/X!Tandem: the smaller over BSA1 and E. coli of the row's count over "
        "X!Tandem's best count on that run",
        f"({', '.join(f'{r.name} {reference(tandem, r)}' for r in RUNS if r.chooses)}: the "
        "best cell of its two rows), at the row's best tolerance. The demo's scoring is the "
        "mode 8",
        "row with the largest (ties: the larger mean of the two). BSA2 and BSA3 are held out: "
        "they choose nothing. Largest:",
        *best,
        f"{datetime.date.today().isoformat()}, commit {commit()}: {len(cells)} kestrum runs "
        f"({len(sweep.indexes)} index builds), {jobs} at a time with {threads} thread(s) each, "
        f"{elapsed:.0f} s on {cores} cores.",
    ]
    text = table(sections, counts, tandem, demo, demo_rank, header)
    print(text, end="")
    with open(args.table, "w") as f:
        f.write(text)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        sys.exit(str(error))
