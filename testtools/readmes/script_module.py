"""Loads a Python program of scripts/ (a file without the .py ending) as a module, for its tests."""
import importlib.machinery
import importlib.util
import os

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def load(name):
    """The module of scripts/<name>; its main() does not run."""
    module_name = name.replace('-', '_')
    loader = importlib.machinery.SourceFileLoader(module_name, os.path.join(TOP, 'scripts', name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(module_name, loader))
    loader.exec_module(module)
    return module
