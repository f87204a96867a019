#!/usr/bin/python3
"""Drives zarv-escl's scan page in headless Chromium (Debian's chromium and
chromium-driver, through python3-selenium) as a person would: choose the
settings, press Scan, wait for the pages, download the PDF, or cancel.
Prints one JSON object with what the page showed; the calling test judges it.

usage: browser_check.py scan|cancel URL WORKDIR [--source S] [--pages N] [--screenshot FILE]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 60  # seconds for any one thing the page should do


def browser(download_dir, profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1100,900", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
    opts.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
    })
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=opts)


def settle(driver, what, cond):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(lambda d: cond(d))
    except Exception:
        raise SystemExit(json.dumps({"error": "timed out waiting for " + what,
                                     "message": driver.find_element(By.ID, "message").text}))


def choose(driver, args):
    settle(driver, "the scanner list", lambda d: d.find_elements(By.CSS_SELECTOR, "#scanner option"))
    Select(driver.find_element(By.ID, "source")).select_by_value(args.source)
    Select(driver.find_element(By.ID, "mode")).select_by_value("RGB24")
    Select(driver.find_element(By.ID, "resolution")).select_by_visible_text("100")
    Select(driver.find_element(By.ID, "area")).select_by_value("custom")
    for field, value in (("width", "50.8"), ("height", "25.4")):
        el = driver.find_element(By.ID, field)
        el.clear()
        el.send_keys(value)
    Select(driver.find_element(By.ID, "format")).select_by_value("image/jpeg")


def scan(driver, args, downloads):
    driver.find_element(By.ID, "scan").click()
    settle(driver, "the pages", lambda d: len(d.find_elements(By.CSS_SELECTOR, "img.page")) >= args.pages
           and "scanned." in d.find_element(By.ID, "message").text
           and not d.find_element(By.ID, "pdf").get_attribute("hidden"))
    sizes = driver.execute_script(
        "return [...document.querySelectorAll('img.page')].map(i => [i.naturalWidth, i.naturalHeight]);")
    settle(driver, "the page images", lambda d: all(w > 0 for w, _ in d.execute_script(
        "return [...document.querySelectorAll('img.page')].map(i => [i.naturalWidth, i.naturalHeight]);")))
    sizes = driver.execute_script(
        "return [...document.querySelectorAll('img.page')].map(i => [i.naturalWidth, i.naturalHeight]);")
    if args.screenshot:
        driver.save_screenshot(args.screenshot)
    driver.find_element(By.ID, "pdf").click()
    pdf = os.path.join(downloads, "scan.pdf")
    settle(driver, "the PDF download", lambda d: os.path.exists(pdf) and os.path.getsize(pdf) > 0
           and not any(n.endswith(".crdownload") for n in os.listdir(downloads)))
    return {"sizes": sizes, "message": driver.find_element(By.ID, "message").text, "pdf": pdf}


def cancel(driver, args):
    driver.find_element(By.ID, "scan").click()
    settle(driver, "the Cancel button", lambda d: d.find_element(By.ID, "cancel").is_enabled())
    settle(driver, "the scanner at work", lambda d: d.execute_script(
        "return fetch('/scanners.json').then(r => r.json()).then(s => s[0].busy);"))
    driver.find_element(By.ID, "cancel").click()
    settle(driver, "the cancel", lambda d: d.find_element(By.ID, "message").text == "Cancelled.")
    return {"message": driver.find_element(By.ID, "message").text,
            "pages": len(driver.find_elements(By.CSS_SELECTOR, "img.page")),
            "scanEnabled": driver.find_element(By.ID, "scan").is_enabled()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["scan", "cancel"])
    p.add_argument("url")
    p.add_argument("workdir")
    p.add_argument("--source", default="Platen")
    p.add_argument("--pages", type=int, default=1)
    p.add_argument("--screenshot")
    args = p.parse_args()
    downloads = os.path.join(args.workdir, "downloads")
    os.makedirs(downloads, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=args.workdir)
    driver = browser(downloads, profile)
    try:
        driver.get(args.url)
        choose(driver, args)
        result = scan(driver, args, downloads) if args.action == "scan" else cancel(driver, args)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
