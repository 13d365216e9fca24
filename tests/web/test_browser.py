"""vestran-web's pages in headless Chromium through Selenium: the units page, a unit, an upload the
controller then lists, a backup downloaded and compared, a delete with its confirmation;
screenshots of each page at 1280x800 and at a phone's 390-pixel width go to the test's folder."""
import os
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

import wire
from conftest import change, login, program_file

READ_ENTRIES = ord("d")


@pytest.fixture
def browser(tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,800", "--no-proxy-server"):
        options.add_argument(a)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    service = ChromeService(executable_path="/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.downloads = downloads
    yield driver
    driver.quit()


def shoot(driver, folder, name):
    for width, height, tag in ((1280, 800, "wide"), (390, 844, "phone")):
        driver.set_window_size(width, height)
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(folder, "%s-%s.png" % (name, tag)))
    driver.set_window_size(1280, 800)


def test_pages_in_a_browser(box, start_web, browser, tmp_path):
    box.add("press1")
    box.add("press2")
    web = start_web()
    # The units table is rebuilt every two seconds: a row looked at may be gone meanwhile.
    wait = WebDriverWait(browser, 15, ignored_exceptions=[StaleElementReferenceException])
    shots = str(tmp_path)

    # Every visitor logs in, on the loopback too.
    browser.get(web.url("/"))
    wait.until(expected_conditions.presence_of_element_located((By.ID, "password")))
    shoot(browser, shots, "login")
    browser.find_element(By.ID, "user").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys("alicealice")
    browser.find_element(By.CSS_SELECTOR, "form[action='/login'] input[type=submit]").click()
    wait.until(lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR,
                                                          "#units tr td:first-child")]
               == ["press1", "press2"])
    shoot(browser, shots, "units")

    browser.get(web.url("/units/press1"))
    wait.until(expected_conditions.presence_of_element_located((By.ID, "map")))
    assert len(browser.find_elements(By.CSS_SELECTOR, "#map .b")) == 160

    # Upload through the page; the controller on the line lists it.
    program = tmp_path / "MOULD-1.vprg"
    program.write_bytes(program_file(b"MOULD-1"))
    browser.find_element(By.ID, "files").send_keys(str(program))
    browser.find_element(By.CSS_SELECTOR, "#upload input[type=submit]").click()
    wait.until(lambda d: "MOULD-1" in d.find_element(By.ID, "programs").text)
    c = box.controller("press1")
    try:
        code, data, _ = c.answer(READ_ENTRIES)
    finally:
        c.close()
    assert code == READ_ENTRIES and b"MOULD-1" in data
    wait.until(lambda d: "ReadEntries" in d.find_element(By.ID, "trace").text)
    shoot(browser, shots, "unit")

    # A second save keeps the first image as a backup; download it from the page.
    s = login(web, "alice")
    r = change(s, web, "/api/v1/units/press1/programs",
               files=[("file", ("p", program_file(b"MOULD-2"), "application/octet-stream"))])
    assert r.status_code == 200
    wire.wait_until(lambda: s.get(web.url("/api/v1/units/press1/backups")).json(), 15, "a backup")
    backup = s.get(web.url("/api/v1/units/press1/backups")).json()[0]["name"]
    browser.refresh()
    link = wait.until(expected_conditions.presence_of_element_located((By.LINK_TEXT, backup)))
    at = link.location
    # The trace above fills in after the page has loaded; the links below must stay where they
    # are, or a click aimed at one lands on its neighbour (the image's, just above).
    wait.until(lambda d: "ReadEntries" in d.find_element(By.ID, "trace").text)
    assert link.location == at, (at, link.location)
    link.click()
    target = browser.downloads / backup
    wire.wait_until(target.exists, 15, "the download")
    kept = [os.path.join(d, backup) for d, _, fs in os.walk(box.folder) if backup in fs]
    with open(kept[0], "rb") as f:
        assert target.read_bytes() == f.read()

    # Delete with the confirmation: dismissed first (nothing happens), then accepted.
    row = [b for b in browser.find_elements(By.CSS_SELECTOR, "button[data-action=delete]")
           if b.get_attribute("data-name") == "MOULD-1"][0]
    row.click()
    alert = wait.until(expected_conditions.alert_is_present())
    assert "MOULD-1" in alert.text and "press1" in alert.text
    alert.dismiss()
    time.sleep(0.5)
    assert "MOULD-1" in browser.find_element(By.ID, "programs").text
    row.click()
    wait.until(expected_conditions.alert_is_present()).accept()
    wait.until(lambda d: "MOULD-1" not in d.find_element(By.ID, "programs").text)
    assert "MOULD-2" in browser.find_element(By.ID, "programs").text
    shoot(browser, shots, "unit-after-delete")
    # No page broke its own policy.
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def infos(s, web, unit):
    return {p["name"]: p["info"] for p in s.get(web.url("/api/v1/units/%s/programs" % unit)).json()}


def test_copy_and_upload_ask_before_replacing(box, start_web, browser, tmp_path):
    # Each press has its own tuning of one mould: the page shows both and replaces only on a yes.
    box.add("press1")
    box.add("press2")
    web = start_web()
    s = login(web, "alice")
    for unit, info in (("press1", b"P1-TUNE"), ("press2", b"P2-TUNE")):
        r = change(s, web, "/api/v1/units/%s/programs" % unit,
                   files=[("file", ("p", program_file(b"MOULD-1", info), "application/octet-stream"))])
        assert r.status_code == 200, r.text
    wait = WebDriverWait(browser, 15, ignored_exceptions=[StaleElementReferenceException])
    browser.get(web.url("/login"))
    browser.find_element(By.ID, "user").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys("alicealice")
    browser.find_element(By.CSS_SELECTOR, "form[action='/login'] input[type=submit]").click()
    wait.until(expected_conditions.presence_of_element_located((By.ID, "units")))

    def message():
        return browser.find_element(By.ID, "message").text

    # Copy from press1 to press2 (the only other unit, so the one chosen).
    browser.get(web.url("/units/press1"))
    button = wait.until(expected_conditions.element_to_be_clickable(
        (By.CSS_SELECTOR, "button[data-action=copy][data-name='MOULD-1']")))
    for replace in (False, True):
        button.click()
        wait.until(expected_conditions.alert_is_present()).accept()  # "Copy MOULD-1 ...?"
        alert = wait.until(expected_conditions.alert_is_present())
        text = alert.text
        assert "press2 already holds" in text and "MOULD-1" in text, text
        assert 'now: info "P2-TUNE"' in text and 'replacing it: info "P1-TUNE" from press1' in text
        if replace:
            alert.accept()
            wait.until(lambda d: message().startswith("Copied MOULD-1"))
            assert infos(s, web, "press2") == {"MOULD-1": "P1-TUNE"}
        else:
            alert.dismiss()
            wait.until(lambda d: message() == "Nothing written: press2 keeps its own MOULD-1")
            assert infos(s, web, "press2") == {"MOULD-1": "P2-TUNE"}

    # An upload to press2 of a file of that name.
    program = tmp_path / "MOULD-1.vprg"
    program.write_bytes(program_file(b"MOULD-1", b"FILE-TUNE"))
    for replace in (False, True):
        browser.get(web.url("/units/press2"))  # a fresh file field
        wait.until(expected_conditions.presence_of_element_located((By.ID, "files"))) \
            .send_keys(str(program))
        browser.find_element(By.CSS_SELECTOR, "#upload input[type=submit]").click()
        alert = wait.until(expected_conditions.alert_is_present())
        text = alert.text
        assert 'now: info "P1-TUNE"' in text and \
            'replacing it: info "FILE-TUNE" from MOULD-1.vprg' in text, text
        if replace:
            alert.accept()
            wait.until(lambda d: "FILE-TUNE" in d.find_element(By.ID, "programs").text)
        else:
            alert.dismiss()
            wait.until(lambda d: message() == "Nothing written: press2 keeps its own MOULD-1")
            assert infos(s, web, "press2") == {"MOULD-1": "P1-TUNE"}
    assert infos(s, web, "press2") == {"MOULD-1": "FILE-TUNE"}
    assert infos(s, web, "press1") == {"MOULD-1": "P1-TUNE"}
    # Chromium logs each 409 as a failed load; those are the questions asked, nothing else is.
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    asked = [e for e in errors if e["source"] == "network" and "409 (Conflict)" in e["message"]]
    assert len(asked) == 4 and errors == asked, errors


def test_a_unit_whose_image_name_is_not_utf8_shows_up(box, start_web, browser):
    """An image named in Latin-1: the units page, as served and as its script redraws it, shows
    the unit's line up and the image's name readable, never "not answering"."""
    raw = os.fsencode(box.folder) + b"/caf\xe9.img"
    box.add("press1", image=os.fsdecode(raw))
    web = start_web()
    wait = WebDriverWait(browser, 15, ignored_exceptions=[StaleElementReferenceException])
    browser.get(web.url("/"))
    wait.until(expected_conditions.presence_of_element_located((By.ID, "password")))
    browser.find_element(By.ID, "user").send_keys("victor")
    browser.find_element(By.ID, "password").send_keys("victorvictor")
    browser.find_element(By.CSS_SELECTOR, "form[action='/login'] input[type=submit]").click()
    shown = raw.decode("latin-1").replace("\xe9", "\\xE9")

    def row(d):
        cells = d.find_elements(By.CSS_SELECTOR, "#units tr td")
        return [(c.get_attribute("data-label"), c.text) for c in cells]

    wait.until(lambda d: ("Image", shown) in row(d))
    # Once more after the script has redrawn the table from the API.
    first = browser.find_element(By.CSS_SELECTOR, "#units tr td")
    wait.until(expected_conditions.staleness_of(first))
    wait.until(lambda d: ("Image", shown) in row(d))
    cells = dict(row(browser)[1:])
    assert (cells.get("Line"), cells.get("Image")) == ("up", shown), row(browser)
    assert not browser.find_elements(By.CSS_SELECTOR, "#units td.down"), row(browser)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
